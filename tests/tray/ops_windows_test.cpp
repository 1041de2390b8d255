// The real user32 calls behind the tray, under Wine: the embedded picture becomes an icon.
#include "tray/ops_windows.h"

#include <gtest/gtest.h>

#include "tray/icon.h"
#include "tray/notify_area.h"

namespace tray {
namespace {

TEST(WindowsOps, TheEmbeddedPictureBecomesAnIcon) {
  Ops& ops = windowsOps();
  EXPECT_GT(ops.GetSystemMetrics(kSmCxSmIcon), 0);
  auto icon = loadEmbeddedIcon(ops, embeddedIcon());
  ASSERT_TRUE(icon.has_value()) << icon.error().Message();
  EXPECT_NE(*icon, 0u);
  EXPECT_TRUE(ops.DestroyIcon(*icon));
}

TEST(WindowsOps, DamagedPictureDataIsRefusedByTheSystem) {
  auto data = embeddedIcon();
  // The 16-pixel image's header with its size field, and nothing after it.
  auto image = chooseIconImage(data, 16);
  ASSERT_TRUE(image.has_value());
  auto icon = windowsOps().CreateIconFromResourceEx(image->first(8), true, kIconFormatVersion, 16, 16, 0);
  if (icon) windowsOps().DestroyIcon(*icon);
  EXPECT_FALSE(icon.has_value());
}

}  // namespace
}  // namespace tray
