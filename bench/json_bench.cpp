// Throughput and allocations of the JSON reader on a tray menu document and on generated documents.
//   json_bench [runs]
#include <json/json.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

// Every heap allocation of the program passes through these; the benchmark is single-threaded.
unsigned long long g_allocations = 0;
// Sums the sizes as requested. Frees subtract nothing, so this is the total asked for over time,
// not the memory in use; measure() takes differences of it.
unsigned long long g_allocatedBytes = 0;

void* allocate(std::size_t size) {
  ++g_allocations;
  g_allocatedBytes += size;
  // malloc may answer null for size 0, which the callers would take for exhausted memory; asking
  // for one byte avoids that.
  return std::malloc(size ? size : 1);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, which counts, so an array is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
// Counts by itself because the aligned heap does not go through allocate().
void* operator new(std::size_t size, std::align_val_t align) {
  ++g_allocations;
  g_allocatedBytes += size;
  if (void* p = _aligned_malloc(size ? size : 1, static_cast<std::size_t>(align))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
// The blocks of the unaligned forms come from malloc, so these deletes must use free. Replacing
// one side of a new/delete pair alone would mix two heaps.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// A block from _aligned_malloc must go back through _aligned_free; passing it to free would damage
// the heap.
void operator delete(void* p, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { _aligned_free(p); }

namespace {

double seconds() {
  // The counter's frequency is fixed while the system runs, so it is queried once. The time has an
  // arbitrary start, and only differences between two calls mean anything.
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct Census {
  unsigned long long values = 0;
  unsigned long long names = 0;
};

// Counts the value itself and then everything below it: {"a":[1,2]} gives four values (the object,
// the array and two numbers) and one name. The recursion goes as deep as the document nests.
void count(Json::Value& value, Census& census) {
  ++census.values;
  if (value.type() == Json::arrayValue) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) count(value[i], census);
  } else if (value.type() == Json::objectValue) {
    for (const std::wstring& name : value.memberNames()) {
      ++census.names;
      count(value[name], census);
    }
  }
}

const wchar_t* const kComponents[] = {
    L"{A56E85B7-93E4-4a9c-868C-D3F0867B686C}", L"{306643AC-87C2-4C97-AA3E-748A25A062DC}",
    L"{21D0C0EC-77B1-46F0-B542-8F13A31945A0}", L"{5B1B9C4E-0D2F-4C47-9A3A-2F6F4B1C8E11}",
};

// The default tray menu document: fifteen items as the module's resource lays them out.
std::wstring trayMenuDocument() {
  std::wstring d = L"/*saving in unicode*/\r\n{\r\n\t\"context_menu\": [\r\n";
  // `label` is inserted as raw JSON, so it can be a number or a whole object. Each item ends with
  // a comma and therefore must be followed by another element.
  auto item = [&](const std::wstring& label, int component, const std::wstring& rest) {
    d += L"\t\t{\r\n\t\t\t\"label\": " + label + L",\r\n\t\t\t\"velguid\": \"" + kComponents[component] +
         L"\",\r\n" + rest + L"\t\t},\r\n";
  };
  // Ends without a comma, so this must be the last part of an item, while the text of feature()
  // ends with one and goes before it.
  auto page = [](int ui, int cfg) {
    return L"\t\t\t\"launch_ui\": true,\r\n\t\t\t\"ui\": " + std::to_wstring(ui) + L",\r\n\t\t\t\"config_key\": " +
           std::to_wstring(cfg) + L"\r\n";
  };
  auto feature = [](int component, int number) {
    return L"\t\t\t\"feature_enabled_key\": { \"component\": \"" + std::wstring(kComponents[component]) +
           L"\", \"feature\": " + std::to_wstring(number) + L" },\r\n";
  };
  // `extra` lands between two members and so must bring its own trailing comma, or be empty.
  auto toggle = [](int cfg, const std::wstring& extra) {
    return L"\t\t\t\"changes_data\": true,\r\n\t\t\t\"ui\": 0,\r\n" + extra + L"\t\t\t\"config_key\": " +
           std::to_wstring(cfg) + L"\r\n";
  };
  item(L"911", 0, page(0, -1));
  d += L"\t\t\"-\",\r\n";
  item(L"915", 0, feature(1, 0) + page(36, 0));
  item(L"941", 0, page(0, 0));
  item(L"981", 3, feature(3, 39) + page(0, 0));
  item(L"982", 3, feature(3, 40) + page(0, 0));
  item(L"925", 3, page(0, 0));
  item(L"931", 3, page(3, 0));
  item(L"951", 3, page(2, -1));
  item(L"932", 3, page(13, -1));
  d += L"\t\t\"-\",\r\n";
  item(L"{ \"enable\": 961, \"disable\": 962 }", 3, toggle(1, L"\t\t\t\"lockcheck_key\": 0,\r\n"));
  item(L"{ \"enable\": 923, \"disable\": 924 }", 3, toggle(0, L""));
  item(L"{ \"enable\": 921, \"disable\": 922 }", 3, toggle(0, L""));
  // Written out by hand because item() would leave a comma before the closing bracket. The comma
  // in front of "runtimedata_key" is there because page() ends without one.
  d += L"\t\t{\r\n\t\t\t\"label\": 991,\r\n\t\t\t\"velguid\": \"" + std::wstring(kComponents[3]) +
       L"\",\r\n\t\t\t\"prepend_separator\": true,\r\n\t\t\t\"hide_when_disabled\": true,\r\n" + page(14, -1) +
       L"\t\t\t,\"runtimedata_key\": 16\r\n\t\t}\r\n\t]\r\n}\r\n";
  return d;
}

// Records of objects, arrays, strings with escapes, integers and reals, up to about `bytes` of UTF-16.
std::wstring generatedDocument(std::size_t bytes, unsigned seed) {
  // A fixed seed makes the program parse the same document on every run, so its figures can be
  // compared.
  std::mt19937 random(seed);
  const wchar_t* const words[] = {L"alpha", L"beta", L"gamma", L"delta \\\"quoted\\\"", L"line\\nbreak",
                                  L"caf\\u00e9", L"clef \\uD834\\uDD1E", L"tab\\there", L"path\\\\to\\\\file",
                                  L"plain text of some length"};
  std::wstring d = L"/* generated */\n{\"records\":[";
  // The size is tested before each record, so the document passes `bytes` by up to one record and
  // the closing text.
  for (unsigned n = 0; d.size() * sizeof(wchar_t) < bytes; ++n) {
    if (n) d += L",";
    // The score runs from -100000 to 99999 before its fraction and exponent: draws of 100500, 7
    // and 2 give 500.7e-2, which is 5.007. "big" joins two 32-bit draws and can reach
    // 18446744073709551615, beyond the signed 64-bit range.
    d += L"\n {\"id\":" + std::to_wstring(n) + L",\"name\":\"" + words[random() % 10] + L"\",\"score\":" +
         std::to_wstring(static_cast<int>(random() % 200000) - 100000) + L"." + std::to_wstring(random() % 1000) +
         L"e-" + std::to_wstring(random() % 5) + L",\"big\":" + std::to_wstring(random() * 4294967296ULL + random()) +
         L",\"on\":" + ((random() & 1) ? L"true" : L"false") + L",\"none\":null,\"tags\":[";
    // Zero to five tags, so empty arrays occur as well.
    const unsigned tags = random() % 6;
    for (unsigned t = 0; t < tags; ++t) d += (t ? L",\"" : L"\"") + std::wstring(words[random() % 10]) + L"\"";
    d += L"],\"point\":{\"x\":" + std::to_wstring(random() % 1000) + L",\"y\":-" + std::to_wstring(random() % 1000) +
         L",\"z\":[1.5,2.25,-3.125]}}";
  }
  return d + L"\n]}";
}

struct Run {
  double megabytesPerSecond;
  double allocationsPerValue;
  double allocationsPerItem;  // per value and member name
  double heapBytesPerInputByte;
};

// Reports the fastest of `repeat` parses, which is the one least disturbed by other work, and the
// allocations of the last. `repeat` must be at least 1, or the census stays zero and the ratios
// divide by it.
Run measure(const std::wstring& document, int repeat) {
  const double bytes = static_cast<double>(document.size() * sizeof(wchar_t));
  double best = 1e30;
  unsigned long long allocations = 0;
  unsigned long long allocatedBytes = 0;
  Census census;
  for (int i = 0; i < repeat; ++i) {
    const unsigned long long before = g_allocations;
    const unsigned long long bytesBefore = g_allocatedBytes;
    const double start = seconds();
    bool parsed;
    {
      // The root outlives the inner block but the reader does not: tearing down the reader is
      // timed, while destroying the parsed tree falls after the clock is read.
      Json::Value root;
      {
        Json::Reader reader;
        parsed = reader.parse(document, root);
      }
      const double elapsed = seconds() - start;
      best = std::min(best, elapsed);
      // Taken before count() runs, whose lists of member names allocate too and would be charged
      // to the parser.
      allocations = g_allocations - before;
      allocatedBytes = g_allocatedBytes - bytesBefore;
      // Once is enough, since each repeat parses the same document.
      if (i == 0) count(root, census);
    }
    if (!parsed) {
      std::printf("parse failed\n");
      std::exit(1);
    }
  }
  // The rate uses decimal megabytes: 1,000,000 bytes in a best time of 0.01 s give 100 MB/s. The
  // root itself is counted, so the census is never zero here.
  return {bytes / best / 1e6, static_cast<double>(allocations) / static_cast<double>(census.values),
          static_cast<double>(allocations) / static_cast<double>(census.values + census.names),
          static_cast<double>(allocatedBytes) / bytes};
}

// Each run is a complete measurement of its own, printed on its own line, so the spread between
// the lines shows how noisy the figures are.
void report(const char* name, const std::wstring& document, int runs, int repeat) {
  for (int run = 1; run <= runs; ++run) {
    const Run r = measure(document, repeat);
    std::printf("%-22s %8.1f KB  run %d: %6.1f MB/s  %.3f allocations per value, %.3f per value or name,"
                " %.1f heap bytes per input byte\n",
                name, document.size() * sizeof(wchar_t) / 1024.0, run, r.megabytesPerSecond, r.allocationsPerValue,
                r.allocationsPerItem, r.heapBytesPerInputByte);
  }
}

}  // namespace

// The module's own document, as the tray reads it before every menu: empty when the module is not beside this
// program.
std::wstring moduleDocument(UINT id) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A count equal to the buffer's size means that the path was cut.
  if (n == 0 || n >= MAX_PATH) return {};
  std::wstring module(path, n);
  module = module.substr(0, module.find_last_of(L'\\') + 1) + L"OstraTray.dll";
  // Mapped as data only: the module's entry point does not run and its imports are not loaded, but
  // its resources can be read.
  HMODULE loaded = LoadLibraryExW(module.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!loaded) return {};
  std::wstring text;
  if (HRSRC found = FindResourceW(loaded, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10))) {
    const DWORD bytes = SizeofResource(loaded, found);
    const auto* units = static_cast<const wchar_t*>(LockResource(LoadResource(loaded, found)));
    // Sizes are in bytes, the text in 16-bit units: 10 bytes are 5 units, of which 4 follow the
    // mark. A resource of exactly 2 bytes gives an empty text.
    if (units && bytes >= 2) text.assign(units + 1, bytes / 2 - 1);  // after the byte-order mark
  }
  // Only after the copy above, because `units` points into the mapped module.
  FreeLibrary(loaded);
  return text;
}

int main(int argc, char** argv) {
  // atoi answers 0 for text that is no number, which is raised to one run here; without an
  // argument there are three.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  report("tray menu document", trayMenuDocument(), runs, 2000);
  for (UINT id : {163u, 165u}) {
    const std::wstring document = moduleDocument(id);
    // An empty document means that the module or the resource was not found; it is skipped,
    // because parsing it would end the program if the reader refuses empty text.
    if (!document.empty()) report(id == 163 ? "module's document 163" : "module's document 165", document, runs, 2000);
  }
  // About 1 MiB of text, far larger than the menu, so 20 repeats do instead of 2000.
  report("generated document", generatedDocument(1 << 20, 1), runs, 20);
  // The same rate at every size shows a cost linear in the input.
  for (std::size_t bytes : {1u << 18, 1u << 22, 1u << 24})
    report("generated, other size", generatedDocument(bytes, 2), 1, bytes > (1u << 22) ? 2 : 10);
  return 0;
}
