#include "context.hpp"

#include <cstdint>
#include <cstdio>
#include <span>

#include <edition/acl_data.hpp>
#include <edition/edition_settings.hpp>

namespace shell {
namespace generated {
extern const std::span<const platform::AssetEntry> asset_table;
extern const std::span<const std::uint8_t, 4096> default_window_icon;
}  // namespace generated

platform::AssetProvider edition_asset_provider() {
  return platform::AssetProvider(generated::asset_table, {}, {});
}

platform::Result<platform::ApplicationContext> generated_context(platform::AssetProvider assets) {
  platform::ApplicationContext context;
  auto& config = context.config;
  config.product_name = std::string(settings::product_name);
  config.version = std::string(settings::version);
  config.identifier = std::string(settings::bundle_identifier);
  config.frontend_dist = std::string(settings::frontend_dist);
  for (const char* file : {"32x32.png", "128x128.png", "128x128@2x.png", "icon.png", "icon.ico"}) {
    config.icons.push_back(std::string(settings::icon_dir) + "/" + file);
  }
  config.global_page_api = true;
  config.bundle.active = true;

  context.assets = std::make_unique<platform::AssetProvider>(std::move(assets));

  context.package.name = std::string(settings::product_name);
  auto version = platform::SemVer::parse(settings::version);
  if (!version) return platform::fail("the package version does not parse");
  context.package.version = std::move(*version);
  context.package.authors = settings::authors;
  context.package.description = settings::description;
  context.package.build_name = settings::build_name;

  context.default_window_icon = {generated::default_window_icon, 32, 32};
  auto access = platform::AccessControl::build(generated::permission_catalogue(),
                                               generated::access_list());
  if (!access) return platform::fail(access.error());
  context.access = std::move(*access);
  context.page_api_scripts = {platform::page_api_script()};
  return context;
}

std::optional<platform::ApplicationContext> build_context(platform::AssetProvider assets) {
  auto context = generated_context(std::move(assets));
  if (!context) {
    std::fprintf(stderr, "building the application context failed: %s\n", context.error().c_str());
    return std::nullopt;
  }
  return std::move(*context);
}

}  // namespace shell
