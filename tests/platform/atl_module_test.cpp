// The application module's termination: its functions run once, newest first, while everything they use lives.
#include <wtl/atlapp.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Clears the flag when destroyed.
struct Alive {
  bool* flag;
  ~Alive() { *flag = false; }
};

// A module that, like the module's own, keeps state its termination functions use.
class CProbedModule : public WTL::CAppModule {
 public:
  explicit CProbedModule(bool* alive) : member{alive} { *alive = true; }
  Alive member;

 protected:
  ~CProbedModule() override = default;
};

struct TermRun {
  bool* alive;
  std::vector<std::pair<int, bool>>* runs;  // which function ran, and whether the member lived then
  int id;
};

void Record(DWORD_PTR data) {
  auto* run = reinterpret_cast<TermRun*>(data);
  run->runs->push_back({run->id, *run->alive});
}

TEST(AtlModule, TerminationFunctionsRunNewestFirstWhileTheModulesMembersLive) {
  bool alive = false;
  std::vector<std::pair<int, bool>> runs;
  TermRun first{&alive, &runs, 1}, second{&alive, &runs, 2};
  {
    ATL::CAtlModuleObject<CProbedModule> module(&alive);
    ASSERT_EQ(module.Init(GetModuleHandleW(nullptr)), S_OK);
    ASSERT_EQ(module.AddTermFunc(&Record, reinterpret_cast<DWORD_PTR>(&first)), S_OK);
    ASSERT_EQ(module.AddTermFunc(&Record, reinterpret_cast<DWORD_PTR>(&second)), S_OK);
  }
  EXPECT_EQ(runs, (std::vector<std::pair<int, bool>>{{2, true}, {1, true}}));
}

TEST(AtlModule, AnExplicitTermLeavesNothingForTheDestructor) {
  bool alive = false;
  std::vector<std::pair<int, bool>> runs;
  TermRun only{&alive, &runs, 1};
  {
    ATL::CAtlModuleObject<CProbedModule> module(&alive);
    ASSERT_EQ(module.Init(GetModuleHandleW(nullptr)), S_OK);
    ASSERT_EQ(module.AddTermFunc(&Record, reinterpret_cast<DWORD_PTR>(&only)), S_OK);
    module.Term();
    EXPECT_EQ(module.GetMessageLoop(), nullptr) << "the message-loop map is gone";
  }
  EXPECT_EQ(runs, (std::vector<std::pair<int, bool>>{{1, true}})) << "once";
}

}  // namespace
