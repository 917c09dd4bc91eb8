// libcurl, loaded when a notice is first sent rather than when the program
// starts: with it come GnuTLS, Kerberos, LDAP, libssh2 and a shared OpenSSL,
// some 5 MB of resident memory that an appliance sending no notices would
// carry for nothing. Only the functions the channels call are looked up;
// curl's header still gives their types and constants.
#pragma once

#include <curl/curl.h>

#include "util/result.hpp"

namespace kivo::notify {

struct CurlLibrary {
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_perform) easyPerform = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
};

// The functions of the library file `file` (a name the dynamic loader looks
// up, or a path). A library once loaded stays for the life of the process:
// libcurl cannot be taken down while another thread may still be in it.
util::Result<CurlLibrary> loadCurl(const char* file);

// libcurl.so.4, loaded and set up on first use, once per process. A failure
// is not remembered: the next send tries again.
util::Result<const CurlLibrary*> curl();

}  // namespace kivo::notify
