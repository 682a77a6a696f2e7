#pragma once

// Flush-to-zero for the stretch of a thread that runs an audio callback.
//
// A recursive filter fed silence decays towards zero and, without this, settles in
// the subnormal range (below 1.2e-38) instead of reaching it: the reverb's combs,
// the biquads and the decay concealer then keep every sample subnormal, and each
// arithmetic step on one costs tens to hundreds of cycles on x86 (measured: the
// room reverb twice as slow in the silence after a tail). Audio gains nothing from
// values 760 dB below full scale, so while the scope is open the FPU treats
// subnormal inputs as zero and writes zero for subnormal results.
//
// Every driver opens one beside its RealtimeScope, where it enters the engine's
// callbacks; the previous mode is restored when it closes, so a library's own
// thread (JACK, PulseAudio, RtAudio) gets back the mode it had. Cost: two reads
// and two writes of the control register per callback.
//
//   x86-64, SSE:  MXCSR bits FTZ (15) and DAZ (6)
//   AArch64:      FPCR bit FZ (24), which covers inputs and results
//   elsewhere:    nothing (the scope is empty and denormals_flushed() is false)

#include <cstdint>

#if defined(__x86_64__) || (defined(__i386__) && defined(__SSE__))
#include <xmmintrin.h>
#define TOVA_DENORMALS_MXCSR 1
#elif defined(__aarch64__)
#define TOVA_DENORMALS_FPCR 1
#endif

namespace tova::rt {

namespace detail {

#if defined(TOVA_DENORMALS_MXCSR)
inline constexpr std::uint64_t FLUSH_BITS = 0x8000 | 0x0040;  // FTZ | DAZ
inline std::uint64_t read_fp_mode() noexcept { return _mm_getcsr(); }
inline void write_fp_mode(std::uint64_t mode) noexcept { _mm_setcsr(static_cast<unsigned int>(mode)); }
#elif defined(TOVA_DENORMALS_FPCR)
inline constexpr std::uint64_t FLUSH_BITS = std::uint64_t{1} << 24;  // FZ
inline std::uint64_t read_fp_mode() noexcept {
  std::uint64_t mode = 0;
  asm volatile("mrs %0, fpcr" : "=r"(mode));
  return mode;
}
inline void write_fp_mode(std::uint64_t mode) noexcept { asm volatile("msr fpcr, %0" : : "r"(mode)); }
#else
inline constexpr std::uint64_t FLUSH_BITS = 0;
inline std::uint64_t read_fp_mode() noexcept { return 0; }
inline void write_fp_mode(std::uint64_t) noexcept {}
#endif

}  // namespace detail

// False where the scope does nothing (no known flush mode on the architecture).
inline constexpr bool CAN_FLUSH_DENORMALS = detail::FLUSH_BITS != 0;

// [any-thread] True when the calling thread flushes denormals now (inside a
// FlushDenormalsScope, or set so by whoever runs the thread).
inline bool denormals_flushed() noexcept {
  return CAN_FLUSH_DENORMALS && (detail::read_fp_mode() & detail::FLUSH_BITS) == detail::FLUSH_BITS;
}

// [audio-thread] Flushes denormals on the calling thread until it ends; nests.
class FlushDenormalsScope {
 public:
  FlushDenormalsScope() noexcept : saved_(detail::read_fp_mode()) {
    if ((saved_ & detail::FLUSH_BITS) != detail::FLUSH_BITS) detail::write_fp_mode(saved_ | detail::FLUSH_BITS);
  }
  ~FlushDenormalsScope() {
    if ((saved_ & detail::FLUSH_BITS) != detail::FLUSH_BITS) detail::write_fp_mode(saved_);
  }
  FlushDenormalsScope(const FlushDenormalsScope&) = delete;
  FlushDenormalsScope& operator=(const FlushDenormalsScope&) = delete;

 private:
  std::uint64_t saved_;
};

}  // namespace tova::rt
