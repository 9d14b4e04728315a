// The floor of the start-up benchmark: a program that does nothing, linked
// with the same libraries as tavrin (the script compares the two lists), so
// what a small send costs beyond it is tavrin's own work, not the dynamic
// loader's.
#include <gio/gio.h>
#include <gmime/gmime.h>
#include <gnutls/gnutls.h>
#include <gsasl.h>

#include <string>

namespace {

// Referenced, never called: under --as-needed this is what keeps each
// library on the list.
void (*const volatile kLinked[])() = {
    reinterpret_cast<void (*)()>(&g_mime_init),
    reinterpret_cast<void (*)()>(&g_object_unref),
    reinterpret_cast<void (*)()>(&g_free),
    reinterpret_cast<void (*)()>(&g_dbus_connection_new_for_address_sync),
    reinterpret_cast<void (*)()>(&gnutls_check_version),
    reinterpret_cast<void (*)()>(&gsasl_check_version),
};

}  // namespace

int main(int argc, char** argv) {
  // Never true in the benchmark; the string and its clean-up bring in the
  // C++ runtime and the unwinder as tavrin has them.
  if (argc > 99) {
    std::string words(argv[0]);
    words += argv[1];
    return kLinked[0] != nullptr ? static_cast<int>(words.size()) : 0;
  }
  return 0;
}
