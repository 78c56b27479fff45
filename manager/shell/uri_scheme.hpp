#pragma once

// The application's pages are served from the asset table under the scheme
// "tessel", registered as secure and CORS-enabled, so that the pages have a
// secure origin of their own and their module scripts load.

#include "asset_table.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace tessel::shell {

void register_app_scheme(WebKitWebContext* context, const AssetTable& assets);

}  // namespace tessel::shell
