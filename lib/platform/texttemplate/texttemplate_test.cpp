#include <gtest/gtest.h>
#include "lib/platform/texttemplate/template.h"
TEST(Smoke, Renders) {
  vexo::texttemplate::Template t("current");
  t.Funcs(vexo::texttemplate::GenericFuncMap());
  ASSERT_TRUE(t.Parse("{{ .a }}"));
}
