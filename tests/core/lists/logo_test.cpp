/*
 * Checks how channel names are reduced to logo keys and how a logo library setting, a preferred
 * name and a channel name become a logo address, answered as JSON by the FFI.
 */
#include <gtest/gtest.h>

#include "lists/logo.h"
#include "orbeline/ffi.h"

namespace {

// Note the argument order: the FFI takes library, preferred name, then channel name.
std::string url_for(const char* library, const char* name, const char* preferred = "") {
    char* raw = ffi_logo_file_names(library, preferred, name);
    std::string out = raw ? raw : "(null)";
    ffi_free_string(raw);
    return out;
}

TEST(LogoNames, Normalisation) {
    struct Case {
        const char* name;
        const char* key;
    };
    // Separators between letters and digits are dropped, trailing quality and resolution words
    // removed, bracketed parts cut out and an unclosed bracket cuts the rest. A name that is only
    // a quality word stays; one that is only brackets or separators gives an empty key.
    const Case cases[] = {
        {"CCTV-1综合", "CCTV1"},
        {"cctv5+体育", "CCTV5+"},
        {"CCTV-1 3", "CCTV13"},
        {"CCTV4K超高清", "CCTV4K"},
        {"CCTVnews", "CCTVnews"},
        {"CCTV", "CCTV"},
        {"湖南卫视 HD", "湖南卫视"},
        {"东方卫视高清频道", "东方卫视"},
        {"Movie 1080p50", "Movie"},
        {"Sport 1925", "Sport1925"},
        {"HD", "HD"},
        {"News UHD", "News"},
        {"News FHD", "News"},
        {"浙江卫视（备用）", "浙江卫视"},
        {"( a ( b ) c ) d", "d"},
        {") x", "x"},
        {"keep (open", "keep"},
        {"【全部】", ""},
        {"- _ .", ""},
        {"A·B", "AB"},
        {"「X」{y}", "「X」{y}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logo::normalize_name(c.name), c.key);
    }
}

TEST(LogoNames, Addresses) {
    // A blank library, or a name whose key is empty, gives an empty url.
    EXPECT_EQ(url_for("  ", "CCTV1"), "{\"url\":\"\"}");
    EXPECT_EQ(url_for("http://logo.test", "【x】"), "{\"url\":\"\"}");
    EXPECT_EQ(url_for("http://logo.test", ""), "{\"url\":\"\"}");
    // The library is trimmed, joined to the key with one slash and ".png" appended; with "{name}"
    // placeholders each is filled in instead.
    EXPECT_EQ(url_for(" http://logo.test/ ", "CCTV-1"), "{\"url\":\"http://logo.test/CCTV1.png\"}");
    EXPECT_EQ(url_for("http://logo.test", "CCTV-1"), "{\"url\":\"http://logo.test/CCTV1.png\"}");
    EXPECT_EQ(url_for("http://l.test/{name}/{name}.jpg", "a~b"), "{\"url\":\"http://l.test/a~b/a~b.jpg\"}");
    // Non-ASCII keys are percent-encoded as UTF-8 bytes.
    EXPECT_EQ(url_for("http://l.test/", "卫视"), "{\"url\":\"http://l.test/%E5%8D%AB%E8%A7%86.png\"}");
    // A non-blank preferred name replaces the channel name; a blank one is ignored.
    EXPECT_EQ(url_for("http://l.test/", "ignored", "Preferred"), "{\"url\":\"http://l.test/Preferred.png\"}");
    EXPECT_EQ(url_for("http://l.test/", "Fallback", "   "), "{\"url\":\"http://l.test/Fallback.png\"}");
}

}  // namespace
