// Where notices go and which rules send them: the settings an administrator
// edits, their JSON forms (the file keeps the secrets, the API shows only
// whether each is set) and their file in the state directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/rules.hpp"
#include "util/result.hpp"

namespace kivo::notify {

// The settings file of the shipped program (the service's state directory).
inline constexpr const char* kSettingsFile = "/var/lib/kivo/notifications.json";
// What the rules have told so far, beside it.
inline constexpr const char* kStateFile = "/var/lib/kivo/notifications-state.json";
// The notices not yet delivered, kept across restarts.
inline constexpr const char* kQueueFile = "/var/lib/kivo/notifications-queue.json";

enum class Security { StartTls, Tls, None };

struct EmailSettings {
  std::string server;
  std::int64_t port = 587;
  Security security = Security::StartTls;
  std::string user;      // empty: no login
  std::string password;  // secret
  std::string from;
  std::vector<std::string> to;
};

struct WebhookSettings {
  std::string url;
  std::string secret;  // empty: no signature
};

struct Settings {
  std::optional<EmailSettings> email;
  std::vector<WebhookSettings> webhooks;
  RuleSettings rules;
  // PEM certificates trusted besides the system's (a site's own authority).
  std::string caCertificates;
};

inline constexpr std::size_t kMaxWebhooks = 10;
inline constexpr std::size_t kMaxRecipients = 20;

// Whether the JSON shows the secrets: the file does, the API never.
enum class Secrets { Include, AsSet };

std::string toJson(const Settings& s, Secrets secrets);

// Reads the whole settings object. A secret given as `true` (the API's
// "set") keeps its value in `current`: the e-mail password, and a webhook's
// secret by its URL. Fails naming the bad field ("email.port: ...").
util::Result<Settings> parseSettings(std::string_view json, const Settings& current = {});

// A missing file is the defaults: no channels, every rule on.
util::Result<Settings> loadSettings(const std::string& path);
// Written whole under a temporary name and renamed into place, mode 0600.
util::Error saveSettings(const std::string& path, const Settings& s);

// The folder part of a path ("/var/lib/kivo" of kSettingsFile).
std::string folderOf(const std::string& path);

}  // namespace kivo::notify
