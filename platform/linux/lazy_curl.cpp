// The HTTP library's functions the program uses, opened on their first call
// (platform/libraries.h).
#include <curl/curl.h>

#include <cstdarg>

#include "platform/linux/lazy_library.h"

namespace {

// The first libcurl call, from whichever thread, opens the library through this object; the later
// ones reuse its handle or its failure text.
ORVANE_LAZY_LIBRARY(curl_library, "libcurl.so.4")

// What the error-text functions answer when the library is not there.
const char* unavailable() { return curl_library().failure().c_str(); }

using AnyFunction = void (*)();

}  // namespace

extern "C" {

// Each failure code below differs from its family's OK value, so a caller that checks results as
// usual also notices a library that could not be opened.
ORVANE_LAZY_FUNCTION(curl_library(), CURLcode, curl_global_init, CURLE_FAILED_INIT, (long flags), (flags))
ORVANE_LAZY_FUNCTION(curl_library(), curl_version_info_data*, curl_version_info, nullptr, (CURLversion age), (age))
ORVANE_LAZY_FUNCTION(curl_library(), void, curl_free, , (void* p), (p))

ORVANE_LAZY_FUNCTION(curl_library(), CURL*, curl_easy_init, nullptr, (void), ())
ORVANE_LAZY_FUNCTION(curl_library(), void, curl_easy_cleanup, , (CURL * curl), (curl))
ORVANE_LAZY_FUNCTION(curl_library(), void, curl_easy_reset, , (CURL * curl), (curl))
ORVANE_LAZY_FUNCTION(curl_library(), CURLcode, curl_easy_perform, CURLE_FAILED_INIT, (CURL * curl), (curl))
ORVANE_LAZY_FUNCTION(curl_library(), char*, curl_easy_escape, nullptr, (CURL * handle, const char* string, int length),
                     (handle, string, length))
ORVANE_LAZY_FUNCTION(curl_library(), const char*, curl_easy_strerror, unavailable(), (CURLcode code), (code))

// The option number's range says the type of its one argument.
__attribute__((visibility("hidden"))) CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  // A variadic function cannot pass its `...` on to another, so the general macro does not fit
  // here: the one argument has to be read with its exact type and handed over again.
  ORVANE_LAZY_REAL(real, curl_library(), curl_easy_setopt);
  if (real == nullptr) return CURLE_FAILED_INIT;
  std::va_list args;
  va_start(args, option);
  CURLcode result;
  // Option numbers are a type's base plus an index, with the bases 10000 apart, and the tests run
  // upwards so that one upper bound each is enough. CURLOPT_MAXREDIRS is 68 and is read as a long;
  // CURLOPT_URL is 10002, fails this test, passes the next (below 20000) and is read as a pointer.
  // Callers must pass exactly that type, 3L and not 3, because va_arg with another type is
  // undefined.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = real(curl, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(curl, option, va_arg(args, curl_off_t));
  } else {
    // This branch has no upper bound: a further option type above the blobs would be read as a
    // blob pointer until it gets a branch of its own.
    result = real(curl, option, va_arg(args, curl_blob*));
  }
  va_end(args);
  return result;
}

// Every item is answered through a pointer to where it goes.
__attribute__((visibility("hidden"))) CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  ORVANE_LAZY_REAL(real, curl_library(), curl_easy_getinfo);
  if (real == nullptr) return CURLE_FAILED_INIT;
  std::va_list args;
  va_start(args, info);
  // The library stores through this address with the type that `info` implies, so void* is enough
  // to forward it. The caller must supply the matching variable, such as a long for
  // CURLINFO_REDIRECT_COUNT.
  void* where = va_arg(args, void*);
  va_end(args);
  return real(curl, info, where);
}

// When a function cannot be had, the output parameters of the calls below (`running`, `ret`,
// `queued`) are left unwritten, so callers must check the result before reading them.
ORVANE_LAZY_FUNCTION(curl_library(), CURLM*, curl_multi_init, nullptr, (void), ())
ORVANE_LAZY_FUNCTION(curl_library(), CURLMcode, curl_multi_cleanup, CURLM_INTERNAL_ERROR, (CURLM * multi), (multi))
ORVANE_LAZY_FUNCTION(curl_library(), CURLMcode, curl_multi_add_handle, CURLM_INTERNAL_ERROR,
                     (CURLM * multi, CURL* easy), (multi, easy))
ORVANE_LAZY_FUNCTION(curl_library(), CURLMcode, curl_multi_remove_handle, CURLM_INTERNAL_ERROR,
                     (CURLM * multi, CURL* easy), (multi, easy))
ORVANE_LAZY_FUNCTION(curl_library(), CURLMcode, curl_multi_perform, CURLM_INTERNAL_ERROR, (CURLM * multi, int* running),
                     (multi, running))
ORVANE_LAZY_FUNCTION(curl_library(), CURLMcode, curl_multi_poll, CURLM_INTERNAL_ERROR,
                     (CURLM * multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret),
                     (multi, extra_fds, extra_nfds, timeout_ms, ret))
ORVANE_LAZY_FUNCTION(curl_library(), CURLMsg*, curl_multi_info_read, nullptr, (CURLM * multi, int* queued),
                     (multi, queued))
ORVANE_LAZY_FUNCTION(curl_library(), const char*, curl_multi_strerror, unavailable(), (CURLMcode code), (code))

ORVANE_LAZY_FUNCTION(curl_library(), CURLSH*, curl_share_init, nullptr, (void), ())
ORVANE_LAZY_FUNCTION(curl_library(), CURLSHcode, curl_share_cleanup, CURLSHE_INVALID, (CURLSH * share), (share))
ORVANE_LAZY_FUNCTION(curl_library(), const char*, curl_share_strerror, unavailable(), (CURLSHcode code), (code))

// CURLSHOPT_SHARE and CURLSHOPT_UNSHARE take an int (a curl_lock_data), the lock functions a function, the
// user data a pointer.
__attribute__((visibility("hidden"))) CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  ORVANE_LAZY_REAL(real, curl_library(), curl_share_setopt);
  if (real == nullptr) return CURLSHE_NOT_BUILT_IN;
  std::va_list args;
  va_start(args, option);
  CURLSHcode result;
  // Unlike the easy options, these are told apart one by one, as their numbers show no argument
  // type.
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      result = real(share, option, va_arg(args, int));  // a curl_lock_data
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      result = real(share, option, va_arg(args, AnyFunction));
      break;
    default:
      // Reached by CURLSHOPT_USERDATA and by whatever is not listed above, so an option with
      // another argument type needs its own case. A literal nullptr from the caller arrives here
      // as a void*.
      result = real(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return result;
}

// A nullptr from the fallback leaves the list passed in untouched and still the caller's, so the
// old pointer must not be overwritten before the result is checked.
ORVANE_LAZY_FUNCTION(curl_library(), curl_slist*, curl_slist_append, nullptr, (curl_slist * list, const char* data),
                     (list, data))
ORVANE_LAZY_FUNCTION(curl_library(), void, curl_slist_free_all, , (curl_slist * list), (list))

ORVANE_LAZY_FUNCTION(curl_library(), CURLU*, curl_url, nullptr, (void), ())
ORVANE_LAZY_FUNCTION(curl_library(), void, curl_url_cleanup, , (CURLU * url), (url))
ORVANE_LAZY_FUNCTION(curl_library(), CURLUcode, curl_url_get, CURLUE_OUT_OF_MEMORY,
                     (CURLU * url, CURLUPart what, char** part, unsigned int flags), (url, what, part, flags))
ORVANE_LAZY_FUNCTION(curl_library(), CURLUcode, curl_url_set, CURLUE_OUT_OF_MEMORY,
                     (CURLU * url, CURLUPart what, const char* part, unsigned int flags), (url, what, part, flags))
ORVANE_LAZY_FUNCTION(curl_library(), const char*, curl_url_strerror, unavailable(), (CURLUcode code), (code))

}  // extern "C"
