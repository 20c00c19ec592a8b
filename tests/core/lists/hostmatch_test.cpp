/*
 * Checks host-pattern parsing, the per-host header rules, the host rewrite rules and URL
 * splitting, mostly through the FFI entry points. Every FFI answer is a heap string that take
 * copies and frees, so a null answer can be compared as text. Both rule sets are process-wide, so
 * the HostRules fixture empties them before and after each test. Tests install rules as text, then
 * query with URLs and compare the JSON answers exactly.
 */
#include <gtest/gtest.h>

#include "lists/hostmatch.h"
#include "lists/playlist.h"
#include "orbeline/ffi.h"

namespace {

// Copies the answer before ffi_free_string releases it; null becomes the text "(null)", so "no
// match" compares like any other answer.
std::string take(char* raw) {
    std::string out = raw ? raw : "(null)";
    ffi_free_string(raw);
    return out;
}

class HostRules : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Installing empty text leaves no rules in either set; the install summaries are dropped
    // through take so their strings are still freed.
    static void clear() {
        take(ffi_host_rules_install(""));
        take(ffi_import_rewrite_rules(""));
    }
};

TEST(HostPattern, Forms) {
    using hostmatch::HostPatternKind;
    // Defaults fit the invalid rows: exact kind, empty host, prefix 0 and port -1, which stands
    // for "no port" in the check below.
    struct Case {
        const char* text;
        bool valid;
        HostPatternKind kind = HostPatternKind::Exact;
        const char* host = "";
        int prefix = 0;
        int port = -1;
    };
    // Hosts are lowercased and lose a trailing dot; a scheme and one trailing slash are accepted;
    // each fixed octet before a wildcard adds 8 to the prefix ("192.168.*" gives 16); a bare IPv6
    // literal becomes a bracketed exact host. Wildcards anywhere but a leading label, prefixes
    // over 32 or 128, ports over 65535 or signed, paths and userinfo are refused.
    const Case cases[] = {
        {"Example.COM.", true, HostPatternKind::Exact, "example.com"},
        {"http://example.com/", true, HostPatternKind::Exact, "example.com"},
        {"example.com:8080", true, HostPatternKind::Exact, "example.com", 0, 8080},
        {"*.example.com:8080", true, HostPatternKind::Suffix, "example.com", 0, 8080},
        {".example.com", true, HostPatternKind::Suffix, "example.com"},
        {"10.1.2.3/8", true, HostPatternKind::V4Range, "", 8},
        {"10.0.0.0/8:554", true, HostPatternKind::V4Range, "", 8, 554},
        {"0.0.0.0/0", true, HostPatternKind::V4Range, "", 0},
        {"192.168.*", true, HostPatternKind::V4Range, "", 16},
        {"192.168.*.*", true, HostPatternKind::V4Range, "", 16},
        {"10.*:80", true, HostPatternKind::V4Range, "", 8, 80},
        {"[2001:db8::]/32", true, HostPatternKind::V6Range, "", 32},
        {"2001:db8::1", true, HostPatternKind::Exact, "[2001:db8::1]"},
        {"[2001:db8::1]:8443", true, HostPatternKind::Exact, "[2001:db8::1]", 0, 8443},
        {"*.1.2.3", false},
        {"*", false},
        {"*.*", false},
        {"1.2.3.4.*", false},
        {"a*b.com", false},
        {"10.0.0.0/33", false},
        {"::/129", false},
        {"host:65536", false},
        {"host:+80", false},
        {"[::1", false},
        {"example.com/path", false},
        {"example.com//", false},
        {"*.[::1]", false},
        {"[]", false},
        {"", false},
        {"user@host", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto p = hostmatch::parse_host_pattern(c.text);
        // ASSERT, not EXPECT: a validity mismatch ends the test before p is dereferenced below.
        ASSERT_EQ(p.has_value(), c.valid);
        if (!p) continue;
        EXPECT_EQ(p->kind, c.kind);
        EXPECT_EQ(p->host, c.host);
        EXPECT_EQ(p->prefix_len, c.prefix);
        EXPECT_EQ(p->port ? *p->port : -1, c.port);
    }
    EXPECT_EQ(hostmatch::parse_host_pattern("10.1.2.3/8")->v4_net, 0x0A000000u);
    EXPECT_EQ(hostmatch::parse_host_pattern("192.168.*")->v4_net, 0xC0A80000u);
}

TEST_F(HostRules, SummaryCountsLinesAndBadLines) {
    EXPECT_EQ(take(ffi_host_rules_install("a.test ua=One\na.test Referer: http://r/\n# c\n\n// c\nbad\n*.1.2 ua=x\nb.test #only")),
              "{\"rules\":2,\"bad\":[6,7,8],\"badCount\":3,\"truncated\":false}");
    // Both a.test lines merge into one answer; "A.TEST." matches after lowercasing and dropping
    // the trailing dot, and "rule" gives the pattern text.
    EXPECT_EQ(take(ffi_host_rules_apply("http://A.TEST./x")), "{\"ua\":\"One\",\"referer\":\"http://r/\",\"rule\":\"a.test\"}");
    EXPECT_EQ(take(ffi_host_rules_apply("https://other.test/")), "(null)");
}

TEST_F(HostRules, NothingInstalledMatchesNothing) {
    EXPECT_EQ(take(ffi_host_rules_apply("http://a.test/")), "(null)");
    EXPECT_EQ(take(ffi_rewrite_url("http://a.test/")), "(null)");
    EXPECT_EQ(take(ffi_host_rules_install("# only comments\n")), "{\"rules\":0,\"bad\":[],\"badCount\":0,\"truncated\":false}");
    EXPECT_EQ(hostmatch::header_rules_snapshot(), "");
}

TEST_F(HostRules, HeaderOnlyAndUaOnlyAnswers) {
    // The later h.test line replaces the earlier one for a header name differing only in case. A
    // tab separates host from setting. A rule written as a URL is reported as its bare host,
    // keeping its case.
    take(ffi_host_rules_install("h.test X-Test: 1\nh.test x-test = 2\nu.test\tua = Agent\nhttps://Caps.Test/ ua=c\nhttp://two.test// ua=bad"));
    // Only the keys that were set appear: no "ua" here, no "headers" in the next answer.
    EXPECT_EQ(take(ffi_host_rules_apply("http://h.test/")), "{\"headers\":[[\"x-test\",\"2\"]],\"rule\":\"h.test\"}");
    EXPECT_EQ(take(ffi_host_rules_apply("http://u.test/")), "{\"ua\":\"Agent\",\"rule\":\"u.test\"}");
    EXPECT_EQ(take(ffi_host_rules_apply("http://caps.test/")), "{\"ua\":\"c\",\"rule\":\"Caps.Test\"}");
}

TEST_F(HostRules, MatchingOrder) {
    take(ffi_host_rules_install("exact.test ua=exact\n*.exact.test ua=suffix\n"
                                "port.test:8080 ua=p8080\n*.port.test ua=portsuffix\n"
                                "10.0.0.0/8 ua=wide\n10.1.2.0/24 ua=narrow\n"
                                "*.d.test ua=domain\n*.sub.d.test ua=sub\n"
                                "web.test:80 ua=web80\n"
                                "[2001:db8::]/32 ua=v6\n"));
    auto ua = [](const char* url) { return take(ffi_host_rules_apply(url)); };
    // Exact beats suffix for the same domain.
    EXPECT_EQ(ua("http://exact.test/"), "{\"ua\":\"exact\",\"rule\":\"exact.test\"}");
    // With no port in the URL, http counts as port 80, so the 8080 rule misses and the suffix
    // rule, which also covers the bare domain, answers.
    EXPECT_EQ(ua("http://port.test/"), "{\"ua\":\"portsuffix\",\"rule\":\"*.port.test\"}");
    EXPECT_EQ(ua("http://port.test:8080/"), "{\"ua\":\"p8080\",\"rule\":\"port.test:8080\"}");
    // Between overlapping IPv4 ranges the longer prefix wins: /24 over /8.
    EXPECT_EQ(ua("http://10.1.2.3/"), "{\"ua\":\"narrow\",\"rule\":\"10.1.2.0/24\"}");
    EXPECT_EQ(ua("http://10.9.2.3/"), "{\"ua\":\"wide\",\"rule\":\"10.0.0.0/8\"}");
    EXPECT_EQ(ua("http://11.0.0.1/"), "(null)");
    EXPECT_EQ(ua("http://d.test/"), "{\"ua\":\"domain\",\"rule\":\"*.d.test\"}");
    EXPECT_EQ(ua("http://a.b.d.test/"), "{\"ua\":\"domain\",\"rule\":\"*.d.test\"}");
    // Between suffixes the longer one wins; "*.d.test" still covers deeper names and d.test
    // itself.
    EXPECT_EQ(ua("http://x.sub.d.test/"), "{\"ua\":\"sub\",\"rule\":\"*.sub.d.test\"}");
    EXPECT_EQ(ua("http://web.test/"), "{\"ua\":\"web80\",\"rule\":\"web.test:80\"}");
    // rtsp does not take http's default of 80, so web.test:80 does not match.
    EXPECT_EQ(ua("rtsp://web.test/"), "(null)");
    // The zone id after "%25" does not stop the IPv6 range from matching, and a rule without port
    // matches any port.
    EXPECT_EQ(ua("http://[2001:db8::5%25eth0]:81/"), "{\"ua\":\"v6\",\"rule\":\"[2001:db8::]/32\"}");
    // An out-of-range port, or a text without scheme, matches nothing.
    EXPECT_EQ(ua("http://web.test:99999/"), "(null)");
    EXPECT_EQ(ua("web.test"), "(null)");
}

TEST_F(HostRules, OverLongTextKeepsPreviousRules) {
    take(ffi_host_rules_install("keep.test ua=kept"));
    // One byte over 1 MiB (1048576 + 1) is refused with an error and the installed rules stay.
    std::string big(1048577, '#');
    EXPECT_EQ(take(ffi_host_rules_install(big.c_str())), "{\"error\":\"内容过长（上限 1 MB）\"}");
    EXPECT_EQ(take(ffi_host_rules_apply("http://keep.test/")), "{\"ua\":\"kept\",\"rule\":\"keep.test\"}");
    // Exactly 1048576 bytes is accepted; the all-comment text replaces the old rules with none.
    big.pop_back();
    EXPECT_EQ(take(ffi_host_rules_install(big.c_str())), "{\"rules\":0,\"bad\":[],\"badCount\":0,\"truncated\":false}");
    EXPECT_EQ(take(ffi_host_rules_apply("http://keep.test/")), "(null)");
}

TEST_F(HostRules, TwentyFiveBadLinesReportTheFirstTwenty) {
    std::string text;
    // Only the first 20 bad line numbers are listed, while badCount counts all 25; truncated stays
    // false because no rule limit was hit.
    for (int i = 0; i < 25; ++i) text += "bad\n";
    EXPECT_EQ(take(ffi_host_rules_install(text.c_str())),
              "{\"rules\":0,\"bad\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20],\"badCount\":25,\"truncated\":false}");
}

TEST_F(HostRules, RuleLimitStopsReading) {
    std::string text;
    // After 20000 distinct patterns a line for a known pattern is still taken (rules 20001), but
    // the first line for a new pattern sets truncated and ends reading, so the later h1.test line
    // is never applied.
    for (int i = 0; i < 20000; ++i) text += "h" + std::to_string(i) + ".test ua=x\n";
    text += "h0.test referer=r\nnew.test ua=y\nh1.test referer=never\n";
    EXPECT_EQ(take(ffi_host_rules_install(text.c_str())), "{\"rules\":20001,\"bad\":[],\"badCount\":0,\"truncated\":true}");
    EXPECT_EQ(take(ffi_host_rules_apply("http://h0.test/")), "{\"ua\":\"x\",\"referer\":\"r\",\"rule\":\"h0.test\"}");
    EXPECT_EQ(take(ffi_host_rules_apply("http://h1.test/")), "{\"ua\":\"x\",\"rule\":\"h1.test\"}");
    EXPECT_EQ(take(ffi_host_rules_apply("http://new.test/")), "(null)");
}

TEST_F(HostRules, ControlCharactersInSettingsAreBad) {
    EXPECT_EQ(take(ffi_host_rules_install("a.test ua=x\ry: z\n")), "{\"rules\":0,\"bad\":[1],\"badCount\":1,\"truncated\":false}");
}

TEST_F(HostRules, RewriteRules) {
    EXPECT_EQ(take(ffi_import_rewrite_rules("\xEF\xBB\xBF" "a.test b.test\na.test c.test:8080 # later wins\n"
                                            "*.d.test 10.0.0.1:99 # note\nx y z\n10.0.0.5:554 cam.test\n")),
              "{\"rules\":3,\"bad\":[4],\"badCount\":1,\"truncated\":false}");
    // Userinfo, path, query and fragment are kept; the target's port 8080 replaces the URL's 81.
    EXPECT_EQ(take(ffi_rewrite_url("http://user:pw@a.test:81/p?q=1#f")), "http://user:pw@c.test:8080/p?q=1#f");
    EXPECT_EQ(take(ffi_rewrite_url("https://www.d.test/x")), "https://10.0.0.1:99/x");
    EXPECT_EQ(take(ffi_rewrite_url("rtsp://10.0.0.5/s")), "rtsp://cam.test/s");
    EXPECT_EQ(take(ffi_rewrite_url("http://10.0.0.5/s")), "(null)");
    EXPECT_EQ(take(ffi_rewrite_url("http://none.test/")), "(null)");
    // Rewrites are not chained: a.test goes to b.test even though b.test has its own rule.
    take(ffi_import_rewrite_rules("a.test b.test\nb.test c.test\n"));
    EXPECT_EQ(take(ffi_rewrite_url("https://a.test/x")), "https://b.test/x");
    // A target without port keeps the URL's port.
    EXPECT_EQ(take(ffi_rewrite_url("https://a.test:444/x")), "https://b.test:444/x");
}

TEST_F(HostRules, ListImportAttachesRulesThatOutliveTheSet) {
    take(ffi_host_rules_install("r.test ua=RuleUA\nr.test X-Key: v"));
    playlist::ParsedList list = playlist::parse_text("#EXTM3U\n#EXTINF:-1 http-user-agent=\"Own\",A\nhttp://r.test/1\n#EXTINF:-1,B\nhttp://s.test/1\n");
    hostmatch::lookup(list.channels);
    // Rules are emptied before the checks, showing that lookup left its own copy of the rule data
    // on the channel.
    take(ffi_host_rules_install(""));
    ASSERT_TRUE(list.channels[0].rule);
    // The matched rule's user agent replaces the channel's own http-user-agent.
    EXPECT_EQ(list.channels[0].ua, "RuleUA");
    EXPECT_FALSE(list.channels[1].rule);
    EXPECT_EQ(playlist::write_list_json(list),
              "{\"rules\":true,\"epg\":[],\"groups\":[],\"channels\":[{\"name\":\"A\",\"url\":\"http://r.test/1\",\"ua\":"
              "\"RuleUA\",\"headers\":[[\"X-Key\",\"v\"]],\"rule\":\"r.test\"},{\"name\":\"B\",\"url\":\"http://s.test/1\"}]}");
}

TEST(SplitUrl, Parts) {
    // The scheme keeps its case, userinfo keeps its "@", the IPv6 host keeps its brackets and rest
    // starts at the path.
    const auto p = hostmatch::split_url("HTTP://u@[::1]:8080/a?b#c");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scheme, "HTTP");
    EXPECT_EQ(p->userinfo, "u@");
    EXPECT_EQ(p->host, "[::1]");
    EXPECT_EQ(p->port, 8080);
    EXPECT_EQ(p->rest, "/a?b#c");
    // With no explicit port, the scheme decides: rtmps gives 443, udp gives none.
    EXPECT_EQ(hostmatch::split_url("rtmps://h")->port, 443);
    EXPECT_FALSE(hostmatch::split_url("udp://h")->port);
    // An empty host, an unclosed bracket or a non-numeric port make the split fail.
    EXPECT_FALSE(hostmatch::split_url("http://:80/"));
    EXPECT_FALSE(hostmatch::split_url("http://[::1/"));
    EXPECT_FALSE(hostmatch::split_url("http://h:x/"));
}

}  // namespace
