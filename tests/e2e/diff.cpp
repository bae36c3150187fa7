// The unified diff of two texts, for the failure messages of the case
// runner (host-independent: it is built beside either host's harness).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

namespace {
// A last line that lacks its '\n' gets the marker joined to it, so "a" and "a\n" give different
// lines and the diff shows it. An empty text gives no lines.
std::vector<std::string> split_lines(const std::string& t)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < t.size()) {
        size_t nl = t.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(t.substr(pos) + "\\ no newline at end");
            break;
        }
        lines.push_back(t.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}
}  // namespace

std::string unified_diff(const std::string& a, const std::string& b, const std::string& a_name,
                         const std::string& b_name)
{
    // longest common subsequence of lines, then hunks with 3 lines of context
    std::vector<std::string> x = split_lines(a), y = split_lines(b);
    size_t n = x.size(), m = y.size();
    // The table below grows with n * m, so texts above 4194304 pairs skip it: 2048 lines against
    // 2048 are still aligned, 2049 against 2048 are not.
    if (n * m > (size_t(1) << 22)) {  // too long to align: the first line that differs
        size_t k = 0;
        while (k < n && k < m && x[k] == y[k])
            k++;
        return "--- " + a_name + " line " + std::to_string(k + 1) + ": " + (k < n ? x[k] : "(end)") + "\n+++ " +
               b_name + " line " + std::to_string(k + 1) + ": " + (k < m ? y[k] : "(end)") + "\n";
    }
    // l[i][j] is the length of the common subsequence of x from i on and y from j on. Filling from
    // the end lets the walk below go forward; the extra zero row and column are the base.
    std::vector<std::vector<uint32_t>> l(n + 1, std::vector<uint32_t>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            l[i][j] = x[i] == y[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
    struct op { char c; size_t i, j; };
    std::vector<op> ops;
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && x[i] == y[j]) ops.push_back({' ', i++, j++});
        else if (i < n && (j == m || l[i + 1][j] >= l[i][j + 1])) ops.push_back({'-', i++, j});
        else ops.push_back({'+', i, j++});
    }
    std::string out = "--- " + a_name + "\n+++ " + b_name + "\n";
    const size_t ctx = 3;
    std::vector<size_t> changes;
    for (size_t k = 0; k < ops.size(); k++)
        if (ops[k].c != ' ')
            changes.push_back(k);
    for (size_t c = 0; c < changes.size();) {
        size_t first = changes[c], last = first;
        // Changes at most 6 ops apart share a hunk: those at ops 10 and 16 would both claim op 13
        // as context, those at 10 and 17 would not.
        while (c + 1 < changes.size() && changes[c + 1] - last <= 2 * ctx)
            last = changes[++c];
        c++;
        size_t lo = first >= ctx ? first - ctx : 0, hi = std::min(ops.size(), last + ctx + 1);
        size_t na = 0, nb = 0;
        for (size_t q = lo; q < hi; q++) {
            na += ops[q].c != '+';
            nb += ops[q].c != '-';
        }
        out += "@@ -" + std::to_string(ops[lo].i + 1) + "," + std::to_string(na) + " +" +
               std::to_string(ops[lo].j + 1) + "," + std::to_string(nb) + " @@\n";
        for (size_t q = lo; q < hi; q++)
            out += ops[q].c + (ops[q].c == '+' ? y[ops[q].j] : x[ops[q].i]) + "\n";
    }
    return out;
}

}  // namespace e2e
