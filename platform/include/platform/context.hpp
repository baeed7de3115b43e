// The application context: everything the platform needs to run an edition, fixed when the
// edition is built and assembled once at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acl.hpp"
#include "platform/assets.hpp"

namespace platform {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  // Semantic Versioning 2.0.0; nothing when the text is not a version.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Installer and package-format settings; the platform's defaults unless an edition says more.
struct BundleSettings {
  bool active = false;  // when on, every package kind the platform offers is made
  std::string rpm_release = "1";
  std::string macos_minimum_system_version = "10.13";
  std::uint32_t dmg_window_width = 660;
  std::uint32_t dmg_window_height = 400;
  std::string ios_minimum_system_version = "14.0";
  std::uint32_t android_min_sdk = 24;
  std::map<std::string, std::string> files;
};

struct EditionConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> icons;
  bool global_page_api = false;  // inject the platform's page API into every page
  BundleSettings bundle;
  std::map<std::string, std::string> plugins;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view build_name;  // the product name in snake case
};

// Raw RGBA pixels, 8 bits per channel, row by row; refers to constant data.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

struct ApplicationContext {
  EditionConfig config;
  std::unique_ptr<Assets> assets;
  WindowIcon default_window_icon;
  PackageIdentity package;
  // The permission catalogue, the resolved access list and the other access-control tables;
  // without them every call is refused.
  std::optional<AccessControl> access;
  std::vector<std::string_view> page_api_scripts;
};

// The platform's own global page API script.
std::string_view page_api_script();

}  // namespace platform
