// Base types, status codes and helper macros shared by every part of the module.
//
// The module is built twice from the same sources: freestanding for the firmware image
// (x86_64-unknown-windows, Microsoft x64 convention by default) and for the host, where
// EFIAPI selects the Microsoft x64 convention explicitly. Nothing here needs a C or C++
// runtime.
#pragma once

// The firmware calling convention, named explicitly so that both builds agree: on the
// firmware target it is the default, on the host it is selected per function.
#define EFIAPI __attribute__((ms_abi))

typedef unsigned long long UINT64;
typedef long long INT64;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned char UINT8;
typedef signed char INT8;
typedef char CHAR8;
typedef unsigned short CHAR16;
typedef unsigned char BOOLEAN;
typedef UINT64 UINTN;
typedef INT64 INTN;
typedef void VOID;

typedef UINTN RETURN_STATUS;
typedef RETURN_STATUS EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;

#define CONST const
#define STATIC static
#define IN
#define OUT
#define OPTIONAL

#define TRUE ((BOOLEAN)(1 == 1))
#define FALSE ((BOOLEAN)(0 == 1))

// NULL keeps the classic spelling because assertion texts show it expanded.
// Pointer assignments use nullptr; comparisons with NULL are valid C++. The formatter
// must leave the spelling alone.
#undef NULL
// clang-format off
#define NULL ((void *) 0)
// clang-format on

static_assert(sizeof(UINT64) == 8 && sizeof(UINT32) == 4 && sizeof(UINT16) == 2 && sizeof(UINT8) == 1,
              "fixed-width types");
static_assert(sizeof(UINTN) == 8 && sizeof(VOID *) == 8, "x86-64 only");
static_assert(sizeof(CHAR16) == 2 && sizeof(BOOLEAN) == 1, "UEFI character and boolean widths");

#define MAX_BIT 0x8000000000000000ULL
#define ENCODE_ERROR(StatusCode) ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode) ((RETURN_STATUS)(StatusCode))

// The expansion of these two macros is the text that status assertions print.
#define RETURN_ERROR(StatusCode) (((INTN)(RETURN_STATUS)(StatusCode)) < 0)
#define EFI_ERROR(A) RETURN_ERROR(A)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_VOLUME_FULL ENCODE_ERROR(11)
#define EFI_NO_MEDIA ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR(13)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_NO_RESPONSE ENCODE_ERROR(16)
#define EFI_NO_MAPPING ENCODE_ERROR(17)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_ICMP_ERROR ENCODE_ERROR(22)
#define EFI_TFTP_ERROR ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
#define EFI_CRC_ERROR ENCODE_ERROR(27)
#define EFI_END_OF_MEDIA ENCODE_ERROR(28)
#define EFI_END_OF_FILE ENCODE_ERROR(31)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR(32)
#define EFI_COMPROMISED_DATA ENCODE_ERROR(33)
#define EFI_IP_ADDRESS_CONFLICT ENCODE_ERROR(34)
#define EFI_HTTP_ERROR ENCODE_ERROR(35)

#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define EFI_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define EFI_WARN_WRITE_FAILURE ENCODE_WARNING(3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define EFI_WARN_STALE_DATA ENCODE_WARNING(5)
#define EFI_WARN_FILE_SYSTEM ENCODE_WARNING(6)
#define EFI_WARN_RESET_REQUIRED ENCODE_WARNING(7)

#define RETURN_SUCCESS EFI_SUCCESS

// Variable arguments come from the compiler itself, in both builds.
typedef __builtin_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_va_start(Marker, Parameter)
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_va_end(Marker)
#define VA_COPY(Dest, Start) __builtin_va_copy(Dest, Start)

// The print library's packed argument list: each argument widened to 64 bits.
typedef UINTN *BASE_LIST;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} GUID;
typedef GUID EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID");
static_assert(__builtin_offsetof(EFI_GUID, Data2) == 4 && __builtin_offsetof(EFI_GUID, Data3) == 6 &&
                  __builtin_offsetof(EFI_GUID, Data4) == 8,
              "EFI_GUID fields");

// What the tests, the tools and the debugger name by symbol: each function keeps its own
// out-of-line body under its name, and its signature, and each variable its storage,
// whatever link-time optimisation would make of them (inline every call, drop a result
// or an argument nobody uses, fold a variable that nothing writes). Functions take it on
// their declaration, variables on their definition.
#define NAMED_FUNCTION __attribute__((noinline, used))
#define NAMED_VARIABLE __attribute__((used))

#define ALIGN_VALUE(Value, Alignment) ((Value) + (((Alignment) - (Value)) & ((Alignment)-1)))
#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))

// String routines that read whole words may touch bytes beside the string (they read
// no word that leaves the string's page). An address-sanitized host build would report
// those bytes, so there such a routine is marked WORD_READS: out of line and not
// checked. Elsewhere WORD_READS is nothing and WORD_READS_INLINE forces inlining.
#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_ADDRESS_SANITIZED 1
#endif
#endif
#ifdef VANTREL_ADDRESS_SANITIZED
#define WORD_READS __attribute__((noinline, no_sanitize_address))
#define WORD_READS_INLINE WORD_READS
#else
#define WORD_READS
#define WORD_READS_INLINE inline __attribute__((always_inline))
#endif
