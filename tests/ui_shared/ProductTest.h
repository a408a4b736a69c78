// The settings service stand-in for the product-information and usage-counter tests: values written through the
// library's objects, the 64-bit values the store file holds, error reports, and a fixture that also puts the
// trust verifier, the error-report log and the runtime folder back.
#pragma once
#include <SettingsTest.h>

#include <qxLib/qxLib.h>
#include <qxVrTrst/qxVrTrst.h>

#include <cstdint>
#include <map>

namespace ostra::test {

// A value to write: a DWORD, a QWORD or a string.
struct StoreValue {
  enum Kind { Dword, Qword, String } kind;
  const wchar_t* name;
  uint64_t number = 0;
  std::wstring text;
  static StoreValue D(const wchar_t* n, uint32_t v) { return {Dword, n, v, L""}; }
  static StoreValue Q(const wchar_t* n, uint64_t v) { return {Qword, n, v, L""}; }
  static StoreValue S(const wchar_t* n, std::wstring v) { return {String, n, 0, std::move(v)}; }
};

inline bool WriteValues(ISettingsManager* store, const wchar_t* path, const std::vector<StoreValue>& values) {
  Ref<ISettingsKey> key;
  if (!store || VelFailed(store->CreateKey(path, key.Out())) || !key) return false;
  auto key64 = Ref<ISettingsKey64>::Query(key.Get(), IID_ISettingsKey64);
  for (const auto& v : values) {
    VELRESULT r = VELRESULT_FAIL;
    if (v.kind == StoreValue::Dword) r = key->SetDword(v.name, static_cast<uint32_t>(v.number));
    if (v.kind == StoreValue::Qword && key64) r = key64->SetQword(v.name, v.number);
    if (v.kind == StoreValue::String) r = key->SetString(v.name, v.text.c_str());
    if (VelFailed(r)) return false;
  }
  return VelSucceeded(store->SaveKey(key.Get()));
}

inline bool ReadQword(ISettingsKey* key, const wchar_t* name, uint64_t& value) {
  auto key64 = Ref<ISettingsKey64>::Query(key, IID_ISettingsKey64);
  return key64 && VelSucceeded(key64->GetQword(name, &value));
}

// The QWORD values of one key as the store file holds them.
inline std::map<std::string, uint64_t> StoredQwords(const std::wstring& storeFile, const std::string& keyPath) {
  std::istringstream in(ReadBytes(storeFile));
  std::map<std::string, uint64_t> values;
  std::string line;
  bool inKey = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inKey = line == "[" + keyPath + "]";
      continue;
    }
    const std::string marker = "\"=qword:";
    size_t at = line.find(marker);
    if (!inKey || line.empty() || line.front() != '"' || at == std::string::npos) continue;
    values[line.substr(1, at - 1)] = std::stoull(line.substr(at + marker.size()), nullptr, 16);
  }
  return values;
}

inline std::vector<qx::ErrorReportRecord> ErrorReports() {
  std::vector<qx::ErrorReportRecord> reports;
  for (DWORD i = 0; i < qxTestErrorReportCount(); ++i) {
    qx::ErrorReportRecord record;
    if (qxTestErrorReportGet(i, &record)) reports.push_back(record);
  }
  return reports;
}

class ProductStoreTest : public SettingsStoreTest {
 protected:
  void SetUp() override {
    qxVrTrstTestReset();
    qxTestErrorReportClear();
    SettingsStoreTest::SetUp();
    qxSetTestLogClear();
  }
  void TearDown() override {
    qxTestSetRuntimeFolder(nullptr);
    SettingsStoreTest::TearDown();
    qxVrTrstTestReset();
    qxTestErrorReportClear();
  }
};

}  // namespace ostra::test
