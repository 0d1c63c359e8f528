#pragma once
// The one global factory of the engine's file services. Only what the engine uses so far is
// declared here; the platform's factory fills in the folders.

class CStreamFactory {
public:
    virtual ~CStreamFactory();

    // The full path of `name` inside the application-support folder, valid until the next call.
    // A factory that knows no folders answers the name unchanged.
    virtual const char* GetSupportFilePath(const char* name, bool create);

protected:
    static constexpr int kPathBufferBytes = 1024;
    char fPathBuffer[kPathBufferBytes] = {};
};

// The global factory; null until the platform creates it.
extern CStreamFactory* gStreamFactory;
