// The Content-Security-Policy of the interface's page.
#pragma once

#include <string>
#include <string_view>

namespace kivo::api {

// Only the page's own files may load, plus the inline scripts that `page`
// itself carries, each allowed by its SHA-256 digest: a script injected into
// the page some other way still cannot run. Inline scripts are the ones
// written with a bare `<script>` tag, as the interface's build writes them.
std::string pagePolicy(std::string_view page);

}  // namespace kivo::api
