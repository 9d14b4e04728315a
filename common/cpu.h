// What the processor the program runs on can do beyond the baseline it is
// built for.
#ifndef TAVRIN_COMMON_CPU_H_
#define TAVRIN_COMMON_CPU_H_

namespace tavrin {

// Whether the processor has SSSE3 (every x86-64 made since about 2008, but
// not the baseline the program is built for); false off x86-64. Asked of the
// processor once, on the first call.
bool HasSsse3();

}  // namespace tavrin

#endif  // TAVRIN_COMMON_CPU_H_
