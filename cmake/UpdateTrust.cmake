# Writes the update trust resource (UpdateTrust.json) into the bundle's resources from three
# release settings. The defaults are DEVELOPMENT VALUES: an address under ".invalid" that never
# resolves and a key whose private half was discarded, so a build made with them can never
# accept an update. A release sets all three:
#   -DNZ_UPDATE_MANIFEST_URL=https://... -DNZ_UPDATE_KEY_ID=... -DNZ_UPDATE_PUBLIC_KEY=<base64url>
set(NZ_UPDATE_DEVELOPMENT_MANIFEST_URL "https://updates.development.invalid/nuvra-ziro/stable/update.json")
set(NZ_UPDATE_DEVELOPMENT_KEY_ID "development-only")
set(NZ_UPDATE_DEVELOPMENT_PUBLIC_KEY "kB8N_pXPhBpC7oamb1S3lY0A_au4OK3omgoKaRXKPY0")

set(NZ_UPDATE_MANIFEST_URL "${NZ_UPDATE_DEVELOPMENT_MANIFEST_URL}" CACHE STRING
  "https address of the signed update envelope (default: development value)")
set(NZ_UPDATE_KEY_ID "${NZ_UPDATE_DEVELOPMENT_KEY_ID}" CACHE STRING
  "Identifier of the update signing key (default: development value)")
set(NZ_UPDATE_PUBLIC_KEY "${NZ_UPDATE_DEVELOPMENT_PUBLIC_KEY}" CACHE STRING
  "Ed25519 public key of the update signing key, 32 bytes as unpadded base64url (default: development value)")

# The values go into JSON unescaped, so only what the app would accept is let through.
if(NOT NZ_UPDATE_MANIFEST_URL MATCHES "^https://[]!#-[^-~]+$")
  message(FATAL_ERROR "NZ_UPDATE_MANIFEST_URL must be an https address of printable ASCII without \" or \\")
endif()
if(NOT NZ_UPDATE_KEY_ID MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "NZ_UPDATE_KEY_ID may hold only A-Z, a-z, 0-9, \"-\" and \"_\"")
endif()
string(LENGTH "${NZ_UPDATE_KEY_ID}" nz_key_id_length)
string(LENGTH "${NZ_UPDATE_PUBLIC_KEY}" nz_public_key_length)
if(nz_key_id_length GREATER 64)
  message(FATAL_ERROR "NZ_UPDATE_KEY_ID may be at most 64 characters long")
endif()
if(NOT NZ_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9_-]+$" OR NOT nz_public_key_length EQUAL 43)
  message(FATAL_ERROR "NZ_UPDATE_PUBLIC_KEY must be 43 characters of unpadded base64url (32 bytes)")
endif()

if(NZ_UPDATE_MANIFEST_URL STREQUAL NZ_UPDATE_DEVELOPMENT_MANIFEST_URL
   OR NZ_UPDATE_KEY_ID STREQUAL NZ_UPDATE_DEVELOPMENT_KEY_ID
   OR NZ_UPDATE_PUBLIC_KEY STREQUAL NZ_UPDATE_DEVELOPMENT_PUBLIC_KEY)
  message(STATUS "UpdateTrust.json carries development values: this build can never accept an update")
endif()

file(CONFIGURE OUTPUT "${NZ_SHARE_DIR}/UpdateTrust.json" CONTENT [[{
  "schemaVersion": 1,
  "productId": "app.nuvra.ziro",
  "channel": "stable",
  "manifestURL": "@NZ_UPDATE_MANIFEST_URL@",
  "publicKeys": {
    "@NZ_UPDATE_KEY_ID@": "@NZ_UPDATE_PUBLIC_KEY@"
  }
}
]] @ONLY)
