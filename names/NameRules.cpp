#include "names/NameRules.h"

namespace qba {

bool IsReservedDeviceName(const std::string& component)
{
    // Windows ignores what follows the first "." and the spaces before it: "CON .txt" is CON.
    std::string base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (char& c : base)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL")
        return true;
    if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0))
        return base[3] >= '1' && base[3] <= '9';
    // The console's own names open the console whole, extension or not.
    std::string whole = component;
    for (char& c : whole)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return whole == "CONIN$" || whole == "CONOUT$";
}

} // namespace qba
