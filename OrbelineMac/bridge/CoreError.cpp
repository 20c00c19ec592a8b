#include "bridge/CoreError.h"

#include "bridge/I18n.h"

namespace ob {

std::string CoreError::localizedDescription() const { return I18n::translate(message); }

std::string DecodingError::localizedDescription() const { return tr("内核返回的数据无法读取"); }

std::string localizedDescription(const CoreFailure& failure) {
    return std::visit([](const auto& error) { return error.localizedDescription(); }, failure);
}

}  // namespace ob
