#include "api/static_files.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "util/text.hpp"

namespace kivo::api {

namespace {

bool cleanName(std::string_view name) {
  if (name.empty()) return true;  // the root
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view elem = name.substr(start, slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with its percent-escapes decoded; a broken escape is kept as it
// stands (the HTTP layer refuses such targets before they get here).
std::string decodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

// Build tools name their output "<name>-<8 character hash>.<ext>": such a
// file never changes under its name, so browsers may keep it for good. A
// hash of only lower-case letters would be indistinguishable from a word
// ("inter-variable"), so at least one other character is required.
bool contentHashed(std::string_view name) {
  if (!name.starts_with("assets/")) return false;
  const std::size_t slash = name.rfind('/');
  std::string_view stem = name.substr(slash + 1);
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos) return false;
  stem = stem.substr(0, dot);
  if (stem.size() < 10 || stem[stem.size() - 9] != '-') return false;
  bool wordLike = true;
  for (char c : stem.substr(stem.size() - 8)) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool other = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!lower && !other) return false;
    if (other) wordLike = false;
  }
  return !wordLike;
}

// Calls fn(element) for each comma-separated element of a header list,
// trimmed, empty elements skipped.
template <typename Fn>
void forEachElement(std::string_view list, Fn fn) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view elem = util::trimBlanks(list.substr(0, comma));
    if (!elem.empty()) fn(elem);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// The weight of an Accept-Encoding element's parameters: 1 without "q",
// 0 for q=0 (0, 0.0, 0.00, 0.000), and 0 as well for a weight that does not
// read as one, so a garbled element never enables anything.
bool acceptable(std::string_view params) {
  bool ok = true;
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    const std::string_view p = util::trimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    const std::size_t eq = p.find('=');
    if (eq == std::string_view::npos ||
        !util::equalsIgnoreCase(util::trimBlanks(p.substr(0, eq)), "q"))
      continue;
    const std::string_view q = util::trimBlanks(p.substr(eq + 1));
    if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) return false;
    if (q.size() > 1 && q[1] != '.') return false;
    bool zero = q[0] == '0';
    for (char c : q.substr(std::min<std::size_t>(2, q.size()))) {
      if (c < '0' || c > '9' || (q[0] == '1' && c != '0')) return false;
      if (c != '0') zero = false;
    }
    ok = !zero;
  }
  return ok;
}

enum class Coding { Identity, Gzip, Brotli };

// What an Accept-Encoding header allows. A coding not named takes the
// weight of "*" when there is one; identity is allowed unless refused by
// name or by "*;q=0" (and the server falls back to it anyway).
struct Accepted {
  bool gzip = false, brotli = false;

  explicit Accepted(std::string_view header) {
    std::optional<bool> star, gz, br;
    forEachElement(header, [&](std::string_view elem) {
      const std::size_t semi = elem.find(';');
      const std::string_view name = util::trimBlanks(elem.substr(0, semi));
      const bool yes = acceptable(semi == std::string_view::npos ? "" : elem.substr(semi + 1));
      if (name == "*")
        star = yes;
      else if (util::equalsIgnoreCase(name, "gzip") || util::equalsIgnoreCase(name, "x-gzip"))
        gz = yes;
      else if (util::equalsIgnoreCase(name, "br"))
        br = yes;
    });
    gzip = gz.value_or(star.value_or(false));
    brotli = br.value_or(star.value_or(false));
  }
};

struct Representation {
  Coding coding = Coding::Identity;
  std::string_view data;
};

// The smallest form the client takes; identity when it takes none of the
// encoded ones (a refused identity is not worth a 406 for a browser).
Representation choose(const assets::File& file, std::string_view acceptEncoding) {
  const Accepted ok(acceptEncoding);
  Representation best{Coding::Identity, file.data};
  if (ok.gzip && !file.gzip.empty() && file.gzip.size() < best.data.size())
    best = {Coding::Gzip, file.gzip};
  if (ok.brotli && !file.brotli.empty() && file.brotli.size() < best.data.size())
    best = {Coding::Brotli, file.brotli};
  return best;
}

// Each form gets a tag of its own: its bytes differ from the other forms'.
std::string entityTag(std::string_view tag, Coding coding) {
  if (tag.size() < 2 || coding == Coding::Identity) return std::string(tag);
  std::string out(tag.substr(0, tag.size() - 1));
  out += coding == Coding::Gzip ? "-gz\"" : "-br\"";
  return out;
}

// If-None-Match with the weak comparison: "W/" does not matter, "*" matches
// any current form.
bool noneMatchHits(std::string_view header, std::string_view tag) {
  bool hit = false;
  forEachElement(header, [&](std::string_view elem) {
    if (elem == "*") hit = true;
    if (elem.starts_with("W/")) elem.remove_prefix(2);
    if (elem == tag) hit = true;
  });
  return hit;
}

void serveFile(const http::Request& req, const assets::File& file, http::Response& res) {
  const std::string_view name = file.name;
  const std::string_view type = contentTypeFor(name);
  res.setHeader("Content-Type",
                type.empty() ? http::sniffContentType(file.data) : std::string(type));
  if (name == "index.html")
    res.setHeader("Cache-Control", "no-cache");
  else if (contentHashed(name))
    res.setHeader("Cache-Control", "public, max-age=31536000, immutable");
  const bool encodable = !file.gzip.empty() || !file.brotli.empty();
  // Caches must keep the forms apart even when this client got the plain one.
  if (encodable) res.setHeader("Vary", "Accept-Encoding");
  const Representation rep = choose(file, req.header("Accept-Encoding"));
  if (rep.coding != Coding::Identity)
    res.setHeader("Content-Encoding", rep.coding == Coding::Gzip ? "gzip" : "br");
  if (!file.etag.empty()) {
    const std::string tag = entityTag(file.etag, rep.coding);
    res.setHeader("ETag", tag);
    const std::string_view inm = req.header("If-None-Match");
    if (!inm.empty() && noneMatchHits(inm, tag)) {
      res.status = 304;
      return;
    }
  }
  res.status = 200;
  if (req.method != "HEAD") res.fixedBody = rep.data;
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  const std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (e.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < e.size() && same; ++i)
      same = e[i] == (ext[i] >= 'A' && ext[i] <= 'Z' ? ext[i] - 'A' + 'a' : ext[i]);
    if (same) return type;
  }
  return {};
}

util::Result<std::shared_ptr<const UiTree>> UiTree::open(std::vector<assets::File> files) {
  std::sort(files.begin(), files.end(),
            [](const assets::File& a, const assets::File& b) { return a.name < b.name; });
  auto tree = std::make_shared<UiTree>();
  tree->files_ = std::move(files);
  auto index = tree->lookup("index.html");
  if (!index || index->kind != Kind::File)
    return util::Error("open index.html: file does not exist", util::ErrorKind::NotFound);
  return std::shared_ptr<const UiTree>(std::move(tree));
}

const assets::File* UiTree::file(std::string_view name) const {
  const auto it =
      std::lower_bound(files_.begin(), files_.end(), name,
                       [](const assets::File& f, std::string_view n) { return f.name < n; });
  return it != files_.end() && it->name == name ? &*it : nullptr;
}

util::Result<UiTree::Entry> UiTree::lookup(std::string_view name) const {
  if (!cleanName(name)) return util::Error("open " + std::string(name) + ": invalid argument");
  if (name.empty()) return Entry{Kind::Directory, {}};
  const auto it =
      std::lower_bound(files_.begin(), files_.end(), name,
                       [](const assets::File& f, std::string_view n) { return f.name < n; });
  if (it != files_.end() && it->name == name) return Entry{Kind::File, it->data};
  // A folder is the common prefix of the files below it; "/" sorts right
  // after the name, so the first file at or after name + "/" decides.
  std::string below(name);
  below += '/';
  const auto sub =
      std::lower_bound(it, files_.end(), std::string_view(below),
                       [](const assets::File& f, std::string_view n) { return f.name < n; });
  if (sub != files_.end() && sub->name.starts_with(below)) return Entry{Kind::Directory, {}};
  return Entry{};
}

http::Handler staticHandler(std::shared_ptr<const UiTree> tree) {
  return [tree = std::move(tree)](http::Request& req, http::Response& res) {
    std::string_view name = req.target;
    if (name.starts_with('/')) name.remove_prefix(1);
    auto entry = tree->lookup(name);
    if (!entry) {
      // A name no file can have ("assets/"): nothing is there, and the
      // client's path is not echoed back.
      res.error(404, "404 page not found");
      return;
    }
    if (entry->kind == UiTree::Kind::File) {
      if (req.path.ends_with("/index.html")) {
        res.status = 301;
        res.setHeader("Location", "./");
        return;
      }
      serveFile(req, *tree->file(name), res);
      return;
    }
    // Single-page fallback: only a plain path (no query, no escapes) gets
    // the interface; the interface's own router reads the path.
    if (decodePath(req.path) != req.target) {
      res.error(404, "404 page not found");
      return;
    }
    serveFile(req, *tree->file("index.html"), res);
  };
}

}  // namespace kivo::api
