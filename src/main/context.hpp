// The edition's application context, assembled from the data generated at build time.
#pragma once

#include <platform/context.hpp>
#include <platform/result.hpp>

namespace shell {

// The packed front-end files (the placeholder page), from constant data.
platform::AssetProvider edition_asset_provider();

// Assembles the context. A built-in value that fails to parse (the version, a label glob, an
// origin pattern) is an error.
platform::Result<platform::ApplicationContext> generated_context(platform::AssetProvider assets);

// The body of the context thread: `generated_context`, with its failure reported on standard
// error. Nothing when it failed.
std::optional<platform::ApplicationContext> build_context(platform::AssetProvider assets);

}  // namespace shell
