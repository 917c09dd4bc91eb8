/*
 * Finds license lines that occur more than once across a folder's enabled files, and folds the
 * matching report entries into one. The search reduces each file to normalized lines and groups
 * file names by line; a group with more than one name is a duplicate. The second step takes those
 * groups, adds a problem for each to the status, and edits its pool in place. It uses the number
 * of names in a group as the number of copies to look for.
 */
#include "rlm/duplicates.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>

#include "rlm/license_dir.hpp"
#include "util/fd.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"

namespace kivo::rlm {

namespace {

// Larger files are not license files the server reads as such.
constexpr std::size_t kMaxFileBytes = std::size_t{8} << 20;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The views point into `line`, so its text must outlive them unchanged.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The license lines of one file, each with its blanks collapsed.
std::vector<std::string> licenseLines(std::string_view text) {
  std::vector<std::string> out;
  std::string logical;
  const auto finish = [&] {
    const auto words = wordsOf(logical);
    if (!words.empty() && (util::equalsIgnoreCase(words[0], "LICENSE") ||
                           util::equalsIgnoreCase(words[0], "UPGRADE"))) {
      // Joining with single blanks makes copies that differ only in spacing or line breaks compare
      // equal; letter case still counts.
      std::string line;
      for (const auto w : words) {
        if (!line.empty()) line += ' ';
        line += w;
      }
      out.push_back(std::move(line));
    }
    logical.clear();
  };
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    while (!line.empty() && (line.back() == '\r' || isBlank(line.back()))) line.remove_suffix(1);
    // Trailing blanks and the CR are already gone here, so a backslash followed by them still
    // continues the line. The blank put in its place keeps the words on either side apart.
    if (!line.empty() && line.back() == '\\') {
      logical.append(line.substr(0, line.size() - 1));
      logical += ' ';
      continue;
    }
    logical.append(line);
    finish();
  }
  // Takes a last line that ended in a backslash with nothing after it; otherwise `logical` is
  // empty and this adds nothing.
  finish();
  return out;
}

// The product a license line is for: its first word after the keyword that
// the report's pool knows as a product (the license server's own format
// names its vendor first), else that first word.
std::string productOf(std::string_view line, const LicensePool& pool) {
  const auto words = wordsOf(line);
  // With only "sprocket" in the pool, "LICENSE acme sprocket 2.0" passes over "acme" and gives
  // "sprocket".
  for (std::size_t i = 1; i < words.size() && i < 4; ++i)
    for (const License& l : pool)
      if (l.Product == words[i]) return l.Product;
  return words.size() > 1 ? std::string(words[1]) : std::string();
}

// InUse and TotalCheckouts are left out: they may differ between copies and are summed when
// entries merge.
bool sameEntry(const License& a, const License& b) {
  return std::tie(a.Product, a.Version, a.HostID, a.Uncounted, a.Count, a.Permanent,
                  a.Expiration) ==
         std::tie(b.Product, b.Version, b.HostID, b.Uncounted, b.Count, b.Permanent, b.Expiration);
}

// Version "2.0" matches the word "2.0" or "v2.0", but not "2.01".
bool namesVersion(std::string_view line, const std::string& version) {
  for (const auto w : wordsOf(line))
    if (w == version || (w.size() == version.size() + 1 && w[0] == 'v' && w.substr(1) == version))
      return true;
  return false;
}

}  // namespace

std::vector<DuplicateLicense> findDuplicateLicenses(const std::string& dir) {
  std::vector<std::string> names;
  {
    const util::UniqueDir d(::opendir(dir.c_str()));
    if (!d) return {};
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (extensionOf(name) == extensionFor(LicenseState::Enabled)) names.emplace_back(name);
    }
  }
  // readdir gives no set order; sorting keeps each file list, and so the problem text, in name
  // order.
  std::sort(names.begin(), names.end());
  // A line repeated within one file adds that file's name once per occurrence, so it counts as a
  // duplicate too.
  std::map<std::string, std::vector<std::string>> seen;  // line: files
  for (const std::string& name : names) {
    // Only regular files are read: opening a FIFO would wait for a writer.
    const std::string path = dir + "/" + name;
    // lstat does not follow links, so a symbolic link is not regular and is skipped.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
      continue;
    auto text = util::readFile(path);
    if (!text || text->find('\0') != std::string::npos) continue;
    for (std::string& line : licenseLines(*text)) seen[std::move(line)].push_back(name);
  }
  std::vector<DuplicateLicense> out;
  for (auto& [line, files] : seen)
    if (files.size() > 1) out.push_back({line, std::move(files)});
  return out;
}

void countDuplicatesOnce(RLMStatus& status, const std::vector<DuplicateLicense>& duplicates) {
  for (const DuplicateLicense& d : duplicates) {
    const std::string product = productOf(d.line, status.Pool);
    std::string where;
    for (const std::string& f : d.files) where += (where.empty() ? "" : " and ") + f;
    status.Errors.emplace_back(product + ": the same license in " + where);
    // The copies are entries alike in everything the report shows; the one
    // whose version the line names is taken first.
    LicensePool& pool = status.Pool;
    const std::size_t copies = d.files.size();
    std::optional<std::size_t> keep;
    // Pass 0 accepts only entries whose version the line names; pass 1 runs if that found none and
    // accepts any entry of the product.
    for (int pass = 0; pass < 2 && !keep; ++pass) {
      for (std::size_t i = 0; i < pool.size() && !keep; ++i) {
        if (pool[i].Product != product || (pass == 0 && !namesVersion(d.line, pool[i].Version)))
          continue;
        // The count includes pool[i] itself. Fewer alike entries than copies means the report does
        // not show each copy, so nothing is merged and only the problem text remains.
        const auto alike = std::count_if(pool.begin(), pool.end(),
                                         [&](const License& l) { return sameEntry(l, pool[i]); });
        if (static_cast<std::size_t>(alike) >= copies) keep = i;
      }
    }
    if (!keep) continue;
    std::size_t merged = 0;
    // At most copies - 1 entries are folded in: with 2 copies and 3 alike entries, one is erased
    // and two stay. Starting after `keep` leaves that index valid through the erasures.
    for (std::size_t i = *keep + 1; i < pool.size() && merged + 1 < copies;) {
      if (!sameEntry(pool[i], pool[*keep])) {
        ++i;
        continue;
      }
      pool[*keep].InUse += pool[i].InUse;
      pool[*keep].TotalCheckouts += pool[i].TotalCheckouts;
      // The next entry moves into position i, so i is not advanced.
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
      ++merged;
    }
  }
}

}  // namespace kivo::rlm
