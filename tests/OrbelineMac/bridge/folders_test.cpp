/*
 * Checks the folder and widget helpers. The support and caches folders are named after the bundle
 * identifier, lie under the test home, are created with mode 0700, and are returned as the same
 * stored object on each call. The resources folder lies beside the program and holds en.txt.
 * keepOnTop reorders a container's direct children, and pngData encodes an image as PNG bytes.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <sys/stat.h>

#include "AppTestSupport.h"
#include "bridge/Folders.h"

namespace ob {
namespace {

TEST(Folders, SupportAndCachesAreCreatedUnderTheBundleIdentifier) {
    for (const auto* folder : {&supportFolder(), &cachesFolder()}) {
        EXPECT_EQ(folder->filename(), "io.orbeline.mac");
        EXPECT_TRUE(folder->string().starts_with(test::home().string())) << *folder;
        struct stat info {};
        ASSERT_EQ(stat(folder->c_str(), &info), 0) << *folder;
        // Only the permission bits are compared: owner read, write and search, nothing for group
        // or others.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    EXPECT_EQ(&supportFolder(), &supportFolder());
    EXPECT_NE(supportFolder(), cachesFolder());
}

TEST(Folders, ResourcesLieBesideTheProgram) {
    EXPECT_TRUE(std::filesystem::exists(resourcesFolder() / "en.txt")) << resourcesFolder();
}

// Widgets need a QApplication, which is built once on first call. Its argc and argv are static
// because the application keeps referring to them.
QApplication& application() {
    static int argc = 1;
    static char name[] = "folders_test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

TEST(Folders, KeepOnTopRaisesOnlyADirectChild) {
    application();
    QWidget container, other;
    auto* first = new QWidget(&container);
    auto* second = new QWidget(&container);
    auto* third = new QWidget(&container);
    auto* stranger = new QWidget(&other);
    auto order = [&] { return container.findChildren<QWidget*>(Qt::FindDirectChildrenOnly); };
    // keepOnTop moves the child to the end of the direct-children order; a widget belonging to
    // another parent leaves the order unchanged.
    keepOnTop(container, *third);
    EXPECT_EQ(order(), (QList<QWidget*>{first, second, third}));
    keepOnTop(container, *stranger);
    EXPECT_EQ(order(), (QList<QWidget*>{first, second, third}));
    keepOnTop(container, *first);
    EXPECT_EQ(order(), (QList<QWidget*>{second, third, first}));
}

TEST(Folders, PngDataOfAnImage) {
    // A null image gives no data.
    EXPECT_FALSE(pngData(QImage()));
    QImage image(4, 3, QImage::Format_ARGB32);
    image.fill(Qt::red);
    const auto bytes = pngData(image);
    ASSERT_TRUE(bytes);
    ASSERT_GT(bytes->size(), 8u);
    // The PNG signature's second byte is 'P'.
    EXPECT_EQ((*bytes)[1], 'P');
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(bytes->data(), static_cast<int>(bytes->size()), "PNG"));
    EXPECT_EQ(decoded.size(), image.size());
}

}  // namespace
}  // namespace ob
