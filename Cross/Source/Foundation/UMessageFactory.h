#pragma once
// The localised text catalogue: the engine's one source of user-visible texts and of
// locale-dependent formatting. The platform subclass supplies what depends on the user's
// settings. There is one catalogue in a running system, reached through gMessageFactory.
#include <string>

class CMessageFactory {
public:
    CMessageFactory() = default;
    CMessageFactory(const CMessageFactory&) = delete;
    CMessageFactory& operator=(const CMessageFactory&) = delete;
    virtual ~CMessageFactory();

    // The user's decimal separator as UTF-8 text.
    virtual std::string GetDecimalSeparator() const = 0;
};

// The global catalogue; null until the platform layer creates it at start-up.
extern CMessageFactory* gMessageFactory;
