#include "diag/Promo.h"

namespace ob {

Promo& Promo::shared() {
    static Promo instance;
    return instance;
}

void Promo::run(std::function<bool(const std::string&)> present) {
    if (runner) runner(std::move(present));
}

}  // namespace ob
