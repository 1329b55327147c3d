-- The controller tests' one assertion and their summary line, shared by
-- test_controller.lua, test_events.lua and test_sse.lua.
local M = { ran = 0, failures = 0 }

function M.check(name, cond, detail)
    M.ran = M.ran + 1
    if not cond then
        M.failures = M.failures + 1
        print("FAIL " .. name .. (detail and (": " .. detail) or ""))
    end
end

-- Prints "N checks, M failed" and ends the run, failing when any check did.
function M.finish()
    print(string.format("%d checks, %d failed", M.ran, M.failures))
    os.exit(M.failures == 0 and 0 or 1)
end

return M
