// Until logo resolution lands no channel has a logo address.
#include "previews/LogoURL.h"

namespace ob {

std::string logoURL(const Channel&) { return {}; }

}  // namespace ob
