/*
 * Opens libcurl with the dynamic loader, fills a CurlLibrary with its function addresses and hands
 * out one shared instance. loadCurl either finds every function or closes the library again;
 * curl() guards the shared copy with a mutex and stores it only once curl_global_init has
 * succeeded.
 */
#include "notify/curl_library.hpp"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace kivo::notify {

namespace {

struct CloseLibrary {
  void operator()(void* handle) const { dlclose(handle); }
};

util::Error loaderError(const char* file) {
  const char* why = dlerror();
  return util::Error(why ? why : std::string(file) + ": cannot be loaded");
}

}  // namespace

util::Result<CurlLibrary> loadCurl(const char* file) {
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a send; RTLD_LOCAL
  // keeps the library's symbols from serving others loaded later.
  std::unique_ptr<void, CloseLibrary> handle(dlopen(file, RTLD_NOW | RTLD_LOCAL));
  if (!handle) return loaderError(file);
  CurlLibrary lib;
  bool complete = true;
  auto find = [&](auto& fn, const char* name) {
    // After the first missing name the others are not looked up, so dlerror() in loaderError still
    // tells of that one.
    if (!complete) return;
    // dlsym hands back an object pointer; POSIX guarantees it converts
    // to the function it names.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle.get(), name));
    complete = fn != nullptr;
  };
  find(lib.globalInit, "curl_global_init");
  find(lib.easyInit, "curl_easy_init");
  find(lib.easyCleanup, "curl_easy_cleanup");
  find(lib.easySetopt, "curl_easy_setopt");
  find(lib.easyPerform, "curl_easy_perform");
  find(lib.easyGetinfo, "curl_easy_getinfo");
  find(lib.easyStrerror, "curl_easy_strerror");
  find(lib.slistAppend, "curl_slist_append");
  find(lib.slistFreeAll, "curl_slist_free_all");
  if (!complete) return loaderError(file);
  (void)handle.release();
  return lib;
}

util::Result<const CurlLibrary*> curl() {
  static std::mutex lock;
  static std::optional<CurlLibrary> loaded;
  const std::lock_guard hold(lock);
  if (loaded) return &*loaded;
  auto lib = loadCurl("libcurl.so.4");
  if (!lib) return lib.error();
  // Not safe beside other threads in libcurl; none can be there yet.
  if (lib->globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return util::Error("libcurl could not be set up");
  loaded = *lib;
  return &*loaded;
}

}  // namespace kivo::notify
