#pragma once
// Sets environment variables for the life of the object and puts the old values back after.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CScopedEnvironment {
public:
    CScopedEnvironment() = default;
    CScopedEnvironment(const CScopedEnvironment&) = delete;
    CScopedEnvironment& operator=(const CScopedEnvironment&) = delete;
    ~CScopedEnvironment()
    {
        for (auto it = fSaved.rbegin(); it != fSaved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
        tzset();
    }

    // A null value removes the variable. Setting TZ takes effect at once.
    void Set(const std::string& name, const char* value)
    {
        const char* old = std::getenv(name.c_str());
        fSaved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
        tzset();
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> fSaved;
};
