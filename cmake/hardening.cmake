# Release builds carry the hardening a distribution's packages carry: glibc's
# checked variants of the string and memory functions (they need the
# optimiser), and relocations made read-only and bound before main runs.
set(_kt_optimised $<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>)
add_compile_options($<${_kt_optimised}:-U_FORTIFY_SOURCE> $<${_kt_optimised}:-D_FORTIFY_SOURCE=2>)
add_link_options($<${_kt_optimised}:LINKER:-z,relro,-z,now>)
