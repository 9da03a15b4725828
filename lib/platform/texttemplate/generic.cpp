/*
 * Fills a map with the function families once, on the first call, and hands each caller its own
 * copy, which can change without touching the shared one.
 */
#include "lib/platform/texttemplate/internal.h"

namespace vexo::texttemplate {

FuncMap GenericFuncMap() {
  static const FuncMap m = [] {
    FuncMap f;
    internal::AddStringFuncs(f);
    internal::AddListFuncs(f);
    internal::AddDictFuncs(f);
    internal::AddMathFuncs(f);
    internal::AddConvFuncs(f);
    internal::AddEncodingFuncs(f);
    internal::AddDateFuncs(f);
    internal::AddRegexFuncs(f);
    internal::AddSemverFuncs(f);
    internal::AddCryptoFuncs(f);
    return f;
  }();
  return m;
}

}  // namespace vexo::texttemplate
