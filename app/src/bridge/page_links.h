#pragma once

// The maker's outside links for the page (site, listen page, social pages,
// support mail), from the build setting TOVALUNE_PAGE_LINKS, checked when the
// build is configured (app/cmake/page_links.cmake).

#include <string_view>

namespace tova::app {

// [any-thread] The links as compact JSON with sorted keys; empty when the build
// has none.
std::string_view built_page_links();

}  // namespace tova::app
