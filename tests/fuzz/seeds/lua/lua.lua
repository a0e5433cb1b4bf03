local M = {}
function M.greet(name) return fmt(name) end
function M:close() end
local function helper() end
local x = function() end
