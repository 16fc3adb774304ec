// Built against an installed Korvex: includes only public headers and links only the
// installed library.
#include <korvex/ref.h>
#include <korvex/types.h>

#include <cstdio>

namespace {

class Probe : public KorvexLib::RefCounted {};

}  // namespace

int main() {
  KorvexLib::Ref<Probe> probe = KorvexLib::MakeRef<Probe>();
  // The id is handed out by the library's object table, so a non-zero one shows the
  // installed library was linked and ran.
  if (probe->object_id() == 0 || probe->ref_count() != 1) {
    std::fprintf(stderr, "korvex consumer: bad object id %u or count %u\n",
                 probe->object_id(), probe->ref_count());
    return 1;
  }
  std::printf("korvex consumer: object %u\n", probe->object_id());
  return 0;
}
