// Redaction of every diagnostics line: hosts become tags, and what a tag leaves around it that
// could still name a person or a secret (user info, paths, queries, key values, the account
// segments of player paths) goes too.
#include "diag/Diag.h"

#include <QRegularExpression>
#include <QString>

#include <charconv>
#include <cstdio>

namespace ob::Diag {

namespace {

using QRE = QRegularExpression;

struct Patterns {
    // Unicode \w, \d, \s and \b, as the engine the patterns were written for reads them.
    static constexpr QRE::PatternOptions kBase = QRE::UseUnicodePropertiesOption;

    QRE url{QStringLiteral("\\b([a-zA-Z][a-zA-Z0-9+.-]{1,15})://[^\\s\"'<>，。、（）()]+"), kBase};
    QRE ipv4{QStringLiteral("(?<![\\d.])\\d{1,3}(?:\\.\\d{1,3}){3}(?::\\d{1,5})?(?![\\d.])"), kBase};
    QRE ipv6{QStringLiteral("(?<![\\w:])(?:[0-9a-fA-F]{0,4}:){3,7}[0-9a-fA-F]{0,4}(?![\\w:])"), kBase};
    QRE host{QStringLiteral("(?<![\\w.-])(?:[a-zA-Z0-9-]+\\.)+(?:com|net|org|cn|xyz|top|cc|tv|me|info|vip|site|online|"
                            "live|club|fun|icu|ltd|work|link|pw|co|hk|tw|jp|kr|us|ru|de|uk|biz|asia|cloud|space|store|"
                            "tech|ink|wang|shop|io|app)(?::\\d{1,5})?(?![\\w-]|\\.\\w)"),
             kBase | QRE::CaseInsensitiveOption};

    // "user:password@" before whatever starts a host, tagged or not: the password may hold any
    // printable ASCII but "@" and "/" (a space, "(" or "#" too, which end the URL pattern), and
    // the scheme may be glued to a word, which hides the URL from it.
    QRE userPassword{QStringLiteral("(?<![A-Za-z0-9\\-._~%!$&*+,;=])[A-Za-z0-9\\-._~%!$&*+,;=]+:[ -.0-?A-~]*@(?=[A-Za-z0-9\\[])"),
                     kBase};
    // The safe form around tags: user info right before one, and a path, query or fragment
    // right after one.
    QRE userInfo{QStringLiteral("[A-Za-z0-9\\-._~%!$&*+,;=:@]*@(?=<h:[0-9a-f]{4}(?:·[^>]*)?>)"), kBase};
    QRE pathAfterTag{QStringLiteral("(<h:[0-9a-f]{4}(?:·[^>]*)?>)[/?#][^\\s\"'<>，。、（）()]*"), kBase};
    // Values of secret-looking keys, wherever they stand.
    QRE secretValue{QStringLiteral("(?<![\\w-])(password|pass|token|key|auth|sig)=[^&\\s#\"'<>，。、（）()]*"),
                    kBase | QRE::CaseInsensitiveOption};
    // The account segments of player paths: /live/<user>/<pass>/..., and catch-up's
    // /timeshift/<user>/<pass>/...
    QRE accountPath{QStringLiteral("/(live|movie|series|timeshift)/[^/\\s?#\"'<>，。、（）()]+/[^/\\s?#\"'<>，。、（）()]+"), kBase};

    Patterns() {
        for (QRE* expression : {&userPassword, &url, &ipv4, &ipv6, &host, &userInfo, &pathAfterTag, &secretValue, &accountPath})
            expression->optimize();
    }
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

// One pass: every match, left to right and not overlapping, replaced; the text around copied.
template <class Replace>
QString replaceMatches(const QString& text, const QRE& pattern, Replace&& replacement) {
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    if (!it.hasNext()) return text;
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(text).mid(copied, match.capturedStart() - copied);
        out += replacement(match);
        copied = match.capturedEnd();
    }
    out += QStringView(text).mid(copied);
    return out;
}

QString tagOf(QStringView host) { return QString::fromStdString(hostTag(host.toString().toStdString())); }

// The match's text before its first ":" (a port is dropped).
QString tagBeforePort(const QRegularExpressionMatch& match) {
    const QString matched = match.captured(0);
    const qsizetype colon = matched.indexOf(u':');
    return tagOf(colon < 0 ? QStringView(matched) : QStringView(matched).left(colon));
}

// A decimal integer as the Part reads one: an optional sign, then ASCII digits, within int64.
std::optional<int64_t> readInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const bool negative = text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    int64_t value = 0;
    const std::string whole = negative ? "-" + std::string(digits) : std::string(digits);
    const auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
    if (error != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string redact(std::string_view text) {
    const bool hasAddressMark = text.find_first_of(".:") != std::string_view::npos;
    if (!hasAddressMark && text.find_first_of("=/@") == std::string_view::npos) return std::string(text);
    const Patterns& p = patterns();
    QString out = QString::fromUtf8(text.data(), qsizetype(text.size()));
    if (hasAddressMark) {
        out = replaceMatches(out, p.userPassword, [](const QRegularExpressionMatch&) { return QString(); });
        out = replaceMatches(out, p.url, [](const QRegularExpressionMatch& m) {
            return QString::fromStdString(redactURL(m.captured(0).toStdString()));
        });
        out = replaceMatches(out, p.ipv4, tagBeforePort);
        out = replaceMatches(out, p.ipv6, [](const QRegularExpressionMatch& m) { return tagOf(m.captured(0)); });
        out = replaceMatches(out, p.host, tagBeforePort);
    }
    out = replaceMatches(out, p.userInfo, [](const QRegularExpressionMatch&) { return QString(); });
    out = replaceMatches(out, p.pathAfterTag, [](const QRegularExpressionMatch& m) { return m.captured(1); });
    out = replaceMatches(out, p.secretValue,
                         [](const QRegularExpressionMatch& m) { return m.captured(1) + QStringLiteral("=***"); });
    out = replaceMatches(out, p.accountPath,
                         [](const QRegularExpressionMatch& m) { return u'/' + m.captured(1) + QStringLiteral("/~/~"); });
    return out.toStdString();
}

std::string redactURL(std::string_view url) {
    const size_t colon = url.find(':');
    std::string scheme(url.substr(0, colon == std::string_view::npos ? url.size() : colon));
    scheme = QString::fromStdString(scheme).toLower().toStdString();
    const size_t marker = url.find("://");
    std::string_view rest = marker == std::string_view::npos ? std::string_view() : url.substr(marker + 3);
    std::string_view authority = rest.substr(0, std::min(rest.size(), rest.find_first_of("/?#")));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        // The opening bracket stays part of what is hashed.
        host = authority.substr(0, std::min(authority.size(), authority.find(']')));
    } else {
        host = authority.substr(0, std::min(authority.size(), authority.find(':')));
    }
    return scheme + "://" + hostTag(host);
}

std::string hostTag(std::string_view host) {
    const QByteArray lowered = QString::fromUtf8(host.data(), qsizetype(host.size())).toLower().toUtf8();
    uint32_t hash = 0x811C9DC5u;
    for (const char byte : lowered) {
        hash ^= static_cast<uint8_t>(byte);
        hash *= 0x01000193u;
    }
    char tag[16];
    std::snprintf(tag, sizeof tag, "<h:%04x", unsigned(hash & 0xFFFF));
    std::string out = tag;
    if (const auto kind = hostClass(host)) out += "·" + *kind;
    return out + ">";
}

std::optional<std::string> hostClass(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    // The zone of a scoped address goes: the first non-empty piece before a "%".
    std::string_view first;
    size_t start = 0;
    while (start <= host.size()) {
        const size_t end = std::min(host.size(), host.find('%', start));
        if (end > start) {
            first = host.substr(start, end - start);
            break;
        }
        start = end + 1;
    }
    const std::string text = QString::fromUtf8(first.data(), qsizetype(first.size())).toLower().toStdString();
    if (text.find(':') != std::string::npos) {
        if (text == "::1") return "内网";
        for (const char* prefix : {"fe8", "fe9", "fea", "feb", "fc", "fd"})
            if (text.starts_with(prefix)) return "内网";
        return std::nullopt;
    }
    std::vector<std::string_view> pieces;
    std::string_view rest = text;
    while (true) {
        const size_t dot = rest.find('.');
        pieces.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (pieces.size() != 4) return std::nullopt;
    int64_t numbers[4];
    for (size_t i = 0; i < 4; ++i) {
        const auto value = readInteger(pieces[i]);
        if (!value) return std::nullopt;
        numbers[i] = *value;
    }
    const int64_t a = numbers[0], b = numbers[1];
    if (a == 10 || a == 127) return "内网";
    if (a == 100 && b >= 64 && b <= 127) return "运营商内网";
    if ((a == 169 && b == 254) || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31)) return "内网";
    return std::nullopt;
}

}  // namespace ob::Diag
