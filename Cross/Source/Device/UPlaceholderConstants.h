#pragma once
#include <cstdint>

// Values the devices rely on that we do not know. Each constant here is the project's own
// choice, not the value of any shipped device or program: a device answering to the real value
// is not recognised until the placeholder is replaced. Later unknowns of the device, camera and
// firmware code join this header, each with its own note.

// The vendor identification of the maker's earlier backs, matched beside "Tarvex", "Quellmar"
// and "LEICA" when services are registered. Our own text; no device is known to report it.
inline constexpr const char* kEarlierVendorIdentification = "ZRPRIOR";

// The second vendor identification of the maker's earlier backs. Like the one above it only names
// such a back in the vendor table; it plays no part in accepting one. Our own text.
inline constexpr const char* kOtherEarlierVendorIdentification = "ZRELDER";

// The two factory units of the maker's first-generation backs, which run in calibration mode
// unless the service key file says otherwise. Our own 8-digit numbers; no back is known to carry
// them.
inline constexpr int32_t kFactoryUnitSerials[2] = {99000001, 99000002};

// The multiplier and modulus of the generator whose key stream enciphers firmware packages: the
// state is multiplied by the multiplier and reduced modulo the modulus. Our own values: packages
// of the maker would not decipher with them, and our generator's packages only decipher with
// them. The modulus is a multiple of 256 so that the low byte of a state depends on the seed's low
// byte alone: two packages made a few minutes apart differ in every enciphered byte. The
// multiplier is odd (5 modulo 8) so that no odd seed falls into a short cycle. The price of the
// first: a package made at minute 0 gets a key stream of zero bytes and is stored as it is.
inline constexpr uint64_t kQPKRandomMultiplier = 0x6A5D39EDu;
inline constexpr uint64_t kQPKRandomModulus = uint64_t(1) << 32;
