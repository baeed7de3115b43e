// The edition title and the boot language, both read from the locale variables afresh.
#pragma once

#include <string>

namespace shell {

// The Persian title when the user's locale names Persian, else the English one.
std::string edition_title();

// The two-letter language code the page gets as __OM_BOOT_LANG, or the empty text.
std::string boot_language();

}  // namespace shell
