// The UTF-8 character set of the zip reader's threads on Linux: a copy of the process's
// locale with LC_CTYPE of "C.UTF-8", switched to with uselocale.
#include "base/zip.h"

#include <locale.h>

namespace ubo::base {

namespace {

locale_t system_locale(void* locale) { return static_cast<locale_t>(locale); }

}  // namespace

Utf8Locale::Utf8Locale() {
  locale_t base = ::duplocale(LC_GLOBAL_LOCALE);
  if (base == locale_t(0)) return;
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
  if (utf8 == locale_t(0)) ::freelocale(base);
  locale_ = utf8;
}

Utf8Locale::~Utf8Locale() {
  if (system_locale(locale_) != locale_t(0)) ::freelocale(system_locale(locale_));
}

UseLocale::UseLocale(const Utf8Locale& locale) {
  if (system_locale(locale.locale_) != locale_t(0))
    previous_ = ::uselocale(system_locale(locale.locale_));
}

UseLocale::~UseLocale() {
  if (system_locale(previous_) != locale_t(0)) ::uselocale(system_locale(previous_));
}

}  // namespace ubo::base
