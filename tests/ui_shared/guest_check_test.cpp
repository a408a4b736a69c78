// The guest check reads the process token's groups; substituted groups stand in for a guest's token.
#include "PasswordTest.h"

namespace {

using ostra::test::FakeToken;
using ostra::test::kAdministratorsSid;
using ostra::test::kGuestsSid;
using ostra::test::kUsersSid;

// Calls IsCurrentUserGuest while FakeToken answers in place of the token reader, with groups and
// failures chosen per case. The substituted reader is process-wide, so TearDown puts the real one
// back even after a failed assertion.
class GuestCheck : public ::testing::Test {
 protected:
  void TearDown() override { SetTokenInformationReader(nullptr); }
};

TEST_F(GuestCheck, AnyGroupThatIsTheGuestsGroupMakesAGuest) {
  using Mode = FakeToken::Mode;
  struct Case {
    const char* name;
    std::vector<std::pair<std::wstring, DWORD>> groups;
    Mode mode;
    bool guest;
  };
  // Presence of the Guests SID decides, whatever its attributes: 0 and deny-only still make a
  // guest. S-1-5-32-547 differs from Guests only in its last number, so a comparison of the
  // leading parts alone would fail that row. The last three rows do list Guests but break the size
  // query or the read, and an unreadable token must answer false.
  const Case cases[] = {
      {"Guests enabled", {{kUsersSid, SE_GROUP_ENABLED}, {kGuestsSid, SE_GROUP_ENABLED | SE_GROUP_MANDATORY}},
       Mode::Groups, true},
      {"Guests not enabled", {{kGuestsSid, 0}}, Mode::Groups, true},
      {"Guests for deny only", {{kAdministratorsSid, SE_GROUP_ENABLED}, {kGuestsSid, SE_GROUP_USE_FOR_DENY_ONLY}},
       Mode::Groups, true},
      {"users and administrators", {{kUsersSid, SE_GROUP_ENABLED}, {kAdministratorsSid, SE_GROUP_ENABLED}},
       Mode::Groups, false},
      {"a neighbour of Guests", {{L"S-1-5-32-547", SE_GROUP_ENABLED}}, Mode::Groups, false},
      {"the Guest account's own SID", {{L"S-1-5-21-1004336348-1177238915-682003330-501", SE_GROUP_ENABLED}},
       Mode::Groups, false},
      {"no groups", {}, Mode::Groups, false},
      {"size query answering success", {{kGuestsSid, SE_GROUP_ENABLED}}, Mode::SizeQuerySucceeds, false},
      {"size query denied", {{kGuestsSid, SE_GROUP_ENABLED}}, Mode::SizeQueryDenied, false},
      {"read failing", {{kGuestsSid, SE_GROUP_ENABLED}}, Mode::ReadFails, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToken::Use(c.groups, c.mode);
    EXPECT_EQ(IsCurrentUserGuest(), c.guest);
  }
}

// The first answer proves the substitute was in force, so the change to false can only come from
// passing null, which restores the real reader.
TEST_F(GuestCheck, RealProcessTokenIsReadWithoutASubstitute) {
  FakeToken::Use({{kGuestsSid, SE_GROUP_ENABLED}});
  ASSERT_TRUE(IsCurrentUserGuest());
  SetTokenInformationReader(nullptr);
  // Wine's token lists Administrators and Users but never Guests.
  EXPECT_FALSE(IsCurrentUserGuest());
}

}  // namespace
