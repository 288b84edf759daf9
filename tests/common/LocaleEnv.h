#pragma once
// Sets the locale environment variables for the lifetime of the object and restores them
// afterwards, so that "the user's default locale" is the one a test asks for.

#include <cstdlib>
#include <locale.h>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::testing {

class TLocaleEnv {
public:
    explicit TLocaleEnv(const char* name) {
        for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LC_TIME", "LC_MONETARY", "LANG"}) {
            const char* old = std::getenv(variable);
            m_Saved.push_back({variable, old ? std::optional<std::string>(old) : std::nullopt});
            unsetenv(variable);
        }
        setenv("LC_ALL", name, 1);
    }
    ~TLocaleEnv() {
        for (const auto& [variable, value] : m_Saved) {
            if (value)
                setenv(variable.c_str(), value->c_str(), 1);
            else
                unsetenv(variable.c_str());
        }
    }
    TLocaleEnv(const TLocaleEnv&) = delete;
    TLocaleEnv& operator=(const TLocaleEnv&) = delete;

    // Whether the C library has the locale installed.
    static bool Installed(const char* name) {
        locale_t l = newlocale(LC_ALL_MASK, name, nullptr);
        if (!l)
            return false;
        freelocale(l);
        return true;
    }

private:
    struct TSaved {
        std::string Variable;
        std::optional<std::string> Value;
    };
    std::vector<TSaved> m_Saved;
};

inline constexpr const char* GermanLocale = "de_DE.UTF-8";
inline constexpr const char* EnglishLocale = "en_US.UTF-8";

} // namespace kestrel::testing
