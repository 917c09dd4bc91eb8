// The same license installed twice: a license line found in more than one
// place among the license files the license server reads. The server counts
// each copy's seats, although only one license was bought.
#pragma once

#include <string>
#include <vector>

#include "rlm/status.hpp"

namespace kivo::rlm {

struct DuplicateLicense {
  std::string line;                // the license line, blanks collapsed
  std::vector<std::string> files;  // where each copy is, in name order
};

// The license lines (LICENSE or UPGRADE, continued lines joined) that occur
// more than once in the enabled license files of `dir`. Files that cannot be
// read, or that are not text, are passed over: the license server skips
// them too, and the listing reports them.
std::vector<DuplicateLicense> findDuplicateLicenses(const std::string& dir);

// Names each duplicate among the status's problems ("sprocket: the same
// license in 1718000000.lic and 1718000100.lic") and, where the report's
// pool has an entry for each copy, keeps one of them with the copies' use.
void countDuplicatesOnce(RLMStatus& status, const std::vector<DuplicateLicense>& duplicates);

}  // namespace kivo::rlm
