// The failure convention: a qx::CCaughtException record declared before the try block, filled by the catch
// clauses below and traced once at error level; the function then answers its fixed failure code.
//
//   qx::CCaughtException caught;
//   try { ... } OSTRA_CATCH_ALL(caught)
//   if (caught.IsSet()) return E_OUTOFMEMORY;
#pragma once
#include <atl/atlexcept.h>
#include <comdef.h>
#include <qxLib/qxFailure.h>

#include <exception>
#include <new>
#include <typeinfo>

// One error-level trace carrying both texts of a filled record.
void TraceCaughtException(const wchar_t* description, const wchar_t* summary);
inline void TraceCaughtException(const qx::CCaughtException& caught) {
  TraceCaughtException(caught.GetDescription(), caught.GetSummary());
}

namespace ostra::failure {

inline void FillHr(qx::CCaughtException& rec, unsigned kind, const char* type, HRESULT hr, const char* file, int line) {
  wchar_t text[16];
  swprintf(text, 16, L"0x%08X", static_cast<unsigned>(hr));
  rec.Set(kind, type, text, file, line);
  TraceCaughtException(rec);
}

template <class T>
void FillNumber(qx::CCaughtException& rec, unsigned kind, const char* type, T value, const char* file, int line) {
  wchar_t text[32];
  swprintf(text, 32, L"%lld", static_cast<long long>(value));
  rec.Set(kind, type, text, file, line);
  TraceCaughtException(rec);
}

inline void FillText(qx::CCaughtException& rec, unsigned kind, const char* type, const char* what, const char* file,
                     int line) {
  rec.Set(kind, type, what ? what : "", file, line);
  TraceCaughtException(rec);
}

inline void FillText(qx::CCaughtException& rec, unsigned kind, const char* type, const wchar_t* what, const char* file,
                     int line) {
  rec.Set(kind, type, what ? what : L"", file, line);
  TraceCaughtException(rec);
}

}  // namespace ostra::failure

// The two clauses most functions use.
#define OSTRA_CATCH_COMMON(rec)                                                                                   \
  catch (const std::bad_alloc& e) {                                                                              \
    ::ostra::failure::FillText(rec, ::qx::kCaughtBadAlloc, "std::bad_alloc", e.what(), __FILE__, __LINE__);      \
  }                                                                                                              \
  catch (const ::ATL::CAtlException& e) {                                                                        \
    ::ostra::failure::FillHr(rec, ::qx::kCaughtAtlException, "ATL::CAtlException", e.m_hr, __FILE__, __LINE__);  \
  }

// Every kind the convention knows, most derived first, ending in catch (...).
#define OSTRA_CATCH_ALL(rec)                                                                                         \
  OSTRA_CATCH_COMMON(rec)                                                                                            \
  catch (const std::bad_cast& e) {                                                                                   \
    ::ostra::failure::FillText(rec, ::qx::kCaughtBadCast, "std::bad_cast", e.what(), __FILE__, __LINE__);            \
  }                                                                                                                  \
  catch (const std::bad_typeid& e) {                                                                                 \
    ::ostra::failure::FillText(rec, ::qx::kCaughtBadTypeid, "std::bad_typeid", e.what(), __FILE__, __LINE__);        \
  }                                                                                                                  \
  catch (const std::bad_exception& e) {                                                                              \
    ::ostra::failure::FillText(rec, ::qx::kCaughtBadException, "std::bad_exception", e.what(), __FILE__, __LINE__);  \
  }                                                                                                                  \
  catch (const std::exception& e) {                                                                                  \
    ::ostra::failure::FillText(rec, ::qx::kCaughtStdException, "std::exception", e.what(), __FILE__, __LINE__);      \
  }                                                                                                                  \
  catch (const _com_error& e) {                                                                                      \
    ::ostra::failure::FillHr(rec, ::qx::kCaughtComError, "_com_error", e.Error(), __FILE__, __LINE__);               \
  }                                                                                                                  \
  catch (char v) { ::ostra::failure::FillNumber(rec, ::qx::kCaughtChar, "char", v, __FILE__, __LINE__); }            \
  catch (unsigned char v) {                                                                                          \
    ::ostra::failure::FillNumber(rec, ::qx::kCaughtUnsignedChar, "unsigned char", v, __FILE__, __LINE__);            \
  }                                                                                                                  \
  catch (short v) { ::ostra::failure::FillNumber(rec, ::qx::kCaughtShort, "short", v, __FILE__, __LINE__); }         \
  catch (unsigned short v) {                                                                                         \
    ::ostra::failure::FillNumber(rec, ::qx::kCaughtUnsignedShort, "unsigned short", v, __FILE__, __LINE__);          \
  }                                                                                                                  \
  catch (int v) { ::ostra::failure::FillNumber(rec, ::qx::kCaughtInt, "int", v, __FILE__, __LINE__); }               \
  catch (unsigned int v) {                                                                                           \
    ::ostra::failure::FillNumber(rec, ::qx::kCaughtUnsignedInt, "unsigned int", v, __FILE__, __LINE__);              \
  }                                                                                                                  \
  catch (long v) { ::ostra::failure::FillNumber(rec, ::qx::kCaughtLong, "long", v, __FILE__, __LINE__); }            \
  catch (unsigned long v) {                                                                                          \
    ::ostra::failure::FillNumber(rec, ::qx::kCaughtUnsignedLong, "unsigned long", v, __FILE__, __LINE__);            \
  }                                                                                                                  \
  catch (const char* v) { ::ostra::failure::FillText(rec, ::qx::kCaughtNarrowText, "LPCSTR", v, __FILE__, __LINE__); } \
  catch (const wchar_t* v) {                                                                                         \
    ::ostra::failure::FillText(rec, ::qx::kCaughtWideText, "LPCWSTR", v, __FILE__, __LINE__);                        \
  }                                                                                                                  \
  catch (...) {                                                                                                      \
    ::ostra::failure::FillText(rec, ::qx::kCaughtUnknown, "...", "Unknown", __FILE__, __LINE__);                     \
  }
