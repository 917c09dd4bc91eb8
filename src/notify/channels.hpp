// The two ways a notice leaves the appliance: e-mail through an SMTP relay
// and a JSON POST to a webhook, both through libcurl, which the first send
// loads (curl_library). Each send blocks until it is done or its time limit
// has passed; callers run it off the I/O threads.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "notify/rules.hpp"
#include "notify/settings.hpp"
#include "util/result.hpp"

namespace kivo::notify {

// Who sends: the appliance's host name and the console's address.
struct Appliance {
  std::string host;
  std::string consoleUrl;
};

// A webhook answer longer than this is not read further: only its status
// matters.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} * 1024;

// The whole message: headers (Date, Message-ID, From, To, Subject) and the
// plain-text body, with CRLF line ends.
std::string emailMessage(const EmailSettings& e, const Notice& n, const Appliance& a);
// {"event", "state", "at", "appliance", "summary", "text", "details": {...}}
std::string webhookBody(const Notice& n, const Appliance& a);
// Lower-case hex HMAC-SHA256 of `body` under `key`.
std::string hmacSha256Hex(std::string_view key, std::string_view body);

util::Error sendEmail(const EmailSettings& e, const std::string& caCertificates, const Notice& n,
                      const Appliance& a, std::chrono::seconds timeLimit,
                      const std::stop_token& stop = {});
util::Error sendWebhook(const WebhookSettings& h, const std::string& caCertificates,
                        const Notice& n, const Appliance& a, std::chrono::seconds timeLimit,
                        const std::stop_token& stop = {});

}  // namespace kivo::notify
