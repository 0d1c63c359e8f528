#pragma once
// The localised text catalogue: the engine's one source of user-visible texts and of
// locale-dependent formatting. The platform subclass supplies what depends on the user's
// settings. There is one catalogue in a running system, reached through gMessageFactory.
#include <cstdint>
#include <string>

class CMessageFactory {
public:
    CMessageFactory() = default;
    CMessageFactory(const CMessageFactory&) = delete;
    CMessageFactory& operator=(const CMessageFactory&) = delete;
    virtual ~CMessageFactory();

    // The text of a message key as UTF-8: with an index of 0 or more the key looked up is
    // `key`, "#" and the index ("TaskMessage", 3 looks up "TaskMessage#3"); with a negative
    // index the key as given. Empty when the catalogue has no such text.
    virtual std::string GetString(const char* key, int32_t index) const;

    // The user's decimal separator as UTF-8 text.
    virtual std::string GetDecimalSeparator() const = 0;
};

// The global catalogue; null until the platform layer creates it at start-up.
extern CMessageFactory* gMessageFactory;

// The text of a message key from the global catalogue; empty while there is none.
std::string GetCatalogueString(const char* key, int32_t index);
