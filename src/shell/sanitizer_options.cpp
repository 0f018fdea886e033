// Under AddressSanitizer (test builds), the web engine's own code, which is
// not ours to mend, frees some objects through a base class of another size.
// Sanitizer checks of our code stay on; only that one check is off here.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORVELLE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NORVELLE_ASAN 1
#endif

#ifdef NORVELLE_ASAN
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
#endif
