/*
 * Each compiled Regex owns two QRegularExpressions built from the same pattern and options. The
 * plain one serves contains and replaceAll. The anchored copy serves matchWhole, so a match must
 * span the entire text. Text is converted from UTF-8 to a QString on each call and back on return.
 */
#include "platform/text/Regex.h"

#include <QRegularExpression>
#include <QString>

namespace ob::plat {

namespace {

QString toQString(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern, Options options) {
    QRegularExpression::PatternOptions flags = QRegularExpression::NoPatternOption;
    if (options.dotMatchesEverything) flags |= QRegularExpression::DotMatchesEverythingOption;
    if (options.caseInsensitive) flags |= QRegularExpression::CaseInsensitiveOption;
    if (options.unicodeProperties) flags |= QRegularExpression::UseUnicodePropertiesOption;
    auto expression = std::make_unique<QRegularExpression>(toQString(pattern), flags);
    if (!expression->isValid()) return std::nullopt;
    // anchoredPattern wraps the pattern in a non-capturing group, so whole_ has the same capture
    // groups as expression_.
    auto whole = std::make_unique<QRegularExpression>(QRegularExpression::anchoredPattern(toQString(pattern)), flags);
    return Regex(std::move(expression), std::move(whole));
}

std::string Regex::escape(std::string_view literal) {
    return QRegularExpression::escape(toQString(literal)).toStdString();
}

Regex::Regex(std::unique_ptr<QRegularExpression> expression, std::unique_ptr<QRegularExpression> whole)
    : expression_(std::move(expression)), whole_(std::move(whole)) {}
// Defined here, where QRegularExpression is a complete type, because unique_ptr's destructor needs
// the full type.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

bool Regex::matchWhole(std::string_view text, std::vector<std::string>* captures) const {
    const QString subject = toQString(text);
    const QRegularExpressionMatch match = whole_->match(subject);
    if (!match.hasMatch()) return false;
    // captures is cleared only on a match; a failed match leaves it as the caller passed it.
    if (captures) {
        captures->clear();
        for (int group = 1; group <= whole_->captureCount(); ++group) {
            captures->push_back(match.captured(group).toStdString());
        }
    }
    return true;
}

bool Regex::contains(std::string_view text) const { return expression_->match(toQString(text)).hasMatch(); }

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
    QString subject = toQString(text);
    subject.replace(*expression_, toQString(replacement));
    return subject.toStdString();
}

}  // namespace ob::plat
