/*
 * Builds a notice as an e-mail message or as a JSON body, signed when there is a secret, and sends
 * it in one blocking libcurl transfer. Both senders go the same way: they get the loaded library
 * from curl(), make a handle, let common() set the limits and certificate checks, add their own
 * options, perform and turn the outcome into a util::Error. Some of what they give libcurl is
 * pointers to their own locals, so those must stay alive and unmoved until easyPerform returns.
 */
#include "notify/channels.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "notify/curl_library.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace kivo::notify {

namespace {

// Handles and lists go back through the library that made them.
struct CurlFree {
  const CurlLibrary* lib;
  void operator()(CURL* c) const { lib->easyCleanup(c); }
  void operator()(curl_slist* l) const { lib->slistFreeAll(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;
using CurlList = std::unique_ptr<curl_slist, CurlFree>;

void append(CurlList& list, const std::string& line) {
  // libcurl copies the line and returns the head of the grown list, which is the old head unless
  // the list was empty. reset() alone would then free the list just grown, so ownership is
  // released first. A null return leaves the old list as it was, still owned.
  curl_slist* grown = list.get_deleter().lib->slistAppend(list.get(), line.c_str());
  if (grown) {
    (void)list.release();
    list.reset(grown);
  }
}

// Header values come partly from the license server's report: anything
// that could end the header line is taken out.
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
  // count as below 0x20 and be replaced by a space.
  for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  return out;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 5 bytes need 4 * 2 + 1 = 9. The return value, 8 here, leaves the NUL out, so the
  // resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// A subject with bytes beyond ASCII is sent as an encoded word (RFC 2047).
std::string headerText(std::string_view s) {
  // Control characters go before the encoding, or a line break would survive inside the base64 and
  // come back when the word is decoded.
  std::string line = oneLine(s);
  const bool ascii = std::all_of(line.begin(), line.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return line;
  return "=?utf-8?B?" + base64(line) + "?=";
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    raw.assign(bytes, '\x5a');
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    // High four bits first, so 0xa7 gives "a7" and 16 bytes give 32 digits.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string mailDate(util::SysSeconds at) {
  // "Fri, 18 Dec 2026 00:16:40 GMT" with a numeric zone, as mail prefers.
  std::string d = util::httpDate(at.time_since_epoch().count());
  if (d.ends_with(" GMT")) d.replace(d.size() - 3, 3, "+0000");
  return d;
}

// libcurl's message for `code`, with the detail it wrote into `buffer`.
util::Error curlError(const CurlLibrary& lib, const char* what, CURLcode code, const char* buffer) {
  std::string m = lib.easyStrerror(code);
  if (buffer && *buffer) m += std::string(" (") + buffer + ")";
  return util::Error(std::string(what) + ": " + m);
}

// What every transfer shares: no signals (threads), the time limit, the
// certificates (the system's, and the site's own when given).
int stopRequested(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Returning 1 makes libcurl give up the transfer with CURLE_ABORTED_BY_CALLBACK, which is how a
  // stop request ends a blocking easyPerform.
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

util::Error common(const CurlLibrary& lib, CURL* c, const std::string& caCertificates,
                   std::chrono::seconds timeLimit, const std::stop_token& stop, char* errorBuffer) {
  // Progress calls are off by default in libcurl; without this line stopRequested would not be
  // called and a stop would have to wait for the time limit.
  lib.easySetopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.easySetopt(c, CURLOPT_XFERINFOFUNCTION, stopRequested);
  // libcurl keeps only the addresses of the token and of errorBuffer, so both must outlive the
  // transfer.
  lib.easySetopt(c, CURLOPT_XFERINFODATA, &stop);
  lib.easySetopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easySetopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  lib.easySetopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeLimit.count()));
  // Connecting gets at most 10 seconds of the whole: a limit of 30 gives 10, a limit of 5 gives 5.
  lib.easySetopt(c, CURLOPT_CONNECTTIMEOUT,
                 static_cast<long>(std::min<std::int64_t>(timeLimit.count(), 10)));
  lib.easySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caCertificates.empty()) {
    // CURL_BLOB_COPY makes libcurl take its own copy, so neither the blob nor the string has to
    // outlive this call.
    curl_blob blob{const_cast<char*>(caCertificates.data()), caCertificates.size(), CURL_BLOB_COPY};
    if (lib.easySetopt(c, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK)
      return util::Error("the site's certificates cannot be used");
  }
  return {};
}

struct Upload {
  std::string_view data;
  std::size_t at = 0;
};

std::size_t readUpload(char* out, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  // A message of 100 bytes read through a 64-byte buffer goes as 64, then 36; a call after that
  // returns 0, which tells libcurl the upload is complete.
  const std::size_t take = std::min(size * n, u->data.size() - u->at);
  std::copy_n(u->data.data() + u->at, take, out);
  u->at += take;
  return take;
}

std::size_t boundedAnswer(char*, std::size_t size, std::size_t n, void* user) {
  // Answer bytes are counted and not kept. A return that differs from size * n makes easyPerform
  // end with CURLE_WRITE_ERROR, which sendWebhook accepts when a status has arrived.
  auto* seen = static_cast<std::size_t*>(user);
  *seen += size * n;
  // Past the bound the transfer ends; the status line has been read.
  return *seen > kMaxAnswerBytes ? 0 : size * n;
}

}  // namespace

std::string emailMessage(const EmailSettings& e, const Notice& n, const Appliance& a) {
  std::string to;
  for (const auto& r : e.to) to += (to.empty() ? "" : ", ") + r;
  std::string m;
  m += "Date: " + mailDate(n.at) + "\r\n";
  std::string domain = oneLine(a.host.empty() ? std::string("kivo") : a.host);
  m += "Message-ID: <" + randomHex(16) + "@" + domain + ">\r\n";
  m += "From: " + e.from + "\r\n";
  m += "To: " + to + "\r\n";
  m += "Subject: " + headerText("[kivo " + a.host + "] " + n.summary) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: 8bit\r\n";
  // The second CRLF is the empty line that ends the headers; what follows is the body.
  m += "Auto-Submitted: auto-generated\r\n\r\n";
  m += oneLine(n.summary) + "\r\n\r\n";
  m += "Event: " + n.event + "\r\n";
  m += std::string("State: ") + stateName(n.state) + "\r\n";
  m += "At: " + util::rfc3339(n.at) + "\r\n";
  m += "Appliance: " + oneLine(a.host) + "\r\n";
  for (const auto& [k, v] : n.details) m += oneLine(k) + ": " + oneLine(v) + "\r\n";
  if (!a.consoleUrl.empty()) m += "\r\nConsole: " + a.consoleUrl + "\r\n";
  return m;
}

std::string webhookBody(const Notice& n, const Appliance& a) {
  util::JsonWriter w;
  w.beginObject().key("event").string(n.event).key("state").string(stateName(n.state));
  w.key("at").string(util::rfc3339(n.at)).key("appliance").string(a.host);
  w.key("summary").string(n.summary).key("text").string(n.summary);
  w.key("details").beginObject();
  // Two passes, so that the object does not repeat a key: details problem=a, disk=b, problem=c
  // become "disk":"b" and then "problems":["a","c"]. The array is opened at the first problem, so
  // a notice without one has no such key.
  for (const auto& [k, v] : n.details) {
    // Several problems share a name; the list keeps them all.
    if (k == "problem") continue;
    w.key(k).string(v);
  }
  bool problems = false;
  for (const auto& [k, v] : n.details) {
    if (k != "problem") continue;
    if (!problems) w.key("problems").beginArray();
    problems = true;
    w.string(v);
  }
  if (problems) w.endArray();
  if (!a.consoleUrl.empty()) w.key("console").string(a.consoleUrl);
  w.endObject().endObject();
  return w.take();
}

std::string hmacSha256Hex(std::string_view key, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, sizeof mac,
                 &len))
    return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

util::Error sendEmail(const EmailSettings& e, const std::string& caCertificates, const Notice& n,
                      const Appliance& a, std::chrono::seconds timeLimit,
                      const std::stop_token& stop) {
  auto loaded = curl();
  if (!loaded) return util::wrap("e-mail sending is unavailable", loaded.error());
  const CurlLibrary& lib = **loaded;
  CurlHandle c(lib.easyInit(), CurlFree{&lib});
  if (!c) return util::Error("e-mail: libcurl could not start");
  char errorBuffer[CURL_ERROR_SIZE] = {};
  if (util::Error err = common(lib, c.get(), caCertificates, timeLimit, stop, errorBuffer))
    return util::wrap("e-mail", err);
  const std::string scheme = e.security == Security::Tls ? "smtps://" : "smtp://";
  // The last part of an SMTP URL is the name given in EHLO.
  const std::string url = scheme + e.server + ":" + std::to_string(e.port) + "/" +
                          (a.host.empty() ? std::string("kivo") : a.host);
  lib.easySetopt(c.get(), CURLOPT_URL, url.c_str());
  lib.easySetopt(c.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // CURLUSESSL_ALL makes the transfer fail when the relay does not offer STARTTLS, instead of
  // sending login and message in the clear.
  if (e.security == Security::StartTls) lib.easySetopt(c.get(), CURLOPT_USE_SSL, CURLUSESSL_ALL);
  if (!e.user.empty()) {
    lib.easySetopt(c.get(), CURLOPT_USERNAME, e.user.c_str());
    lib.easySetopt(c.get(), CURLOPT_PASSWORD, e.password.c_str());
  }
  const std::string from = "<" + e.from + ">";
  lib.easySetopt(c.get(), CURLOPT_MAIL_FROM, from.c_str());
  // libcurl does not copy the recipient list, so rcpt has to live until easyPerform has returned.
  CurlList rcpt(nullptr, CurlFree{&lib});
  for (const auto& r : e.to) append(rcpt, "<" + r + ">");
  lib.easySetopt(c.get(), CURLOPT_MAIL_RCPT, rcpt.get());
  // Upload only views this string; it must not change or go before the transfer ends.
  const std::string message = emailMessage(e, n, a);
  Upload up{message};
  lib.easySetopt(c.get(), CURLOPT_READFUNCTION, readUpload);
  lib.easySetopt(c.get(), CURLOPT_READDATA, &up);
  lib.easySetopt(c.get(), CURLOPT_UPLOAD, 1L);
  lib.easySetopt(c.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  const CURLcode code = lib.easyPerform(c.get());
  if (code != CURLE_OK) return curlError(lib, "e-mail", code, errorBuffer);
  return {};
}

util::Error sendWebhook(const WebhookSettings& h, const std::string& caCertificates,
                        const Notice& n, const Appliance& a, std::chrono::seconds timeLimit,
                        const std::stop_token& stop) {
  auto loaded = curl();
  if (!loaded) return util::wrap("webhook sending is unavailable", loaded.error());
  const CurlLibrary& lib = **loaded;
  CurlHandle c(lib.easyInit(), CurlFree{&lib});
  if (!c) return util::Error("webhook: libcurl could not start");
  char errorBuffer[CURL_ERROR_SIZE] = {};
  if (util::Error err = common(lib, c.get(), caCertificates, timeLimit, stop, errorBuffer))
    return util::wrap("webhook", err);
  lib.easySetopt(c.get(), CURLOPT_URL, h.url.c_str());
  // An administrator picked the address; an answer must not move it.
  lib.easySetopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easySetopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // Built once: the signature has to cover the very bytes that are posted, and CURLOPT_POSTFIELDS
  // keeps a pointer to them without copying.
  const std::string body = webhookBody(n, a);
  CurlList headers(nullptr, CurlFree{&lib});
  append(headers, "Content-Type: application/json");
  append(headers, "User-Agent: kivo");
  // No "Expect: 100-continue" wait for a small body.
  append(headers, "Expect:");
  if (!h.secret.empty())
    append(headers, "X-Kivo-Signature: sha256=" + hmacSha256Hex(h.secret, body));
  lib.easySetopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  lib.easySetopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
  lib.easySetopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  std::size_t seen = 0;
  lib.easySetopt(c.get(), CURLOPT_WRITEFUNCTION, boundedAnswer);
  lib.easySetopt(c.get(), CURLOPT_WRITEDATA, &seen);
  const CURLcode code = lib.easyPerform(c.get());
  // Stays 0 when no status line came, so a failed connection is reported as a libcurl error and
  // not as an HTTP one.
  long status = 0;
  lib.easyGetinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  // A long answer cut short still told its status.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && status != 0))
    return curlError(lib, "webhook", code, errorBuffer);
  // Redirects are not followed, so a 302 counts as a failure like a 404 or a 500; a 204 succeeds.
  if (status < 200 || status > 299)
    return util::Error("webhook: answered HTTP " + std::to_string(status));
  return {};
}

}  // namespace kivo::notify
