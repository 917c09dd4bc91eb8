// Status reports that more than one suite reads.
#pragma once

#include <string>

namespace kivo::test {

// What the utility prints between the sections of its report.
inline const std::string kReportSeparator = "------------------------\n\n";

// A report with one entry of each kind: two licenses read, one rejected, one
// license in use. The parser's tests check its JSON, the metrics tests its
// exposition.
inline const std::string kWholeReport = "\trlm status on apphost (port 5053)\n" + kReportSeparator +
                                        "\tbrivex ISV server status on apphost (port 5054),\n" +
                                        kReportSeparator +
                                        "license pool heading\n\n"
                                        "\twidget v202406.30\n"
                                        "\t\tcount: 5, inuse: 1, exp: 2025-01-31\n"
                                        "\t\ttotal checkouts: 7\n"
                                        "\tgadget v202312.31\n"
                                        "\t\tUNCOUNTED, hostid: 001122334455, exp: permanent\n"
                                        "\tlegacy v3.1\n"
                                        "\t\tcount: 1\n" +
                                        kReportSeparator +
                                        "usage heading\n\n"
                                        "\twidget v202406.30: desk7 1/0 at 03/14 09:26 (1)\n";

}  // namespace kivo::test
