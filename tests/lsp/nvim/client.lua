-- Neovim's own language server client against `varnelle lsp`: opens a file with a typo, an
-- out-of-range value and a missing required option, and checks the diagnostics, a
-- completion list, a hover text and the result of a quick fix. Writes what it saw to
-- $RESULT and ends with status 0 when all holds.
local tool, file, result = os.getenv("VARNELLE"), os.getenv("FILE"), os.getenv("RESULT")
local out = assert(io.open(result, "w"))
local failed = false
local function check(ok, what, seen)
  out:write((ok and "ok   " or "FAIL ") .. what .. (seen and (": " .. vim.inspect(seen)) or "") .. "\n")
  if not ok then failed = true end
end

vim.cmd("edit " .. vim.fn.fnameescape(file))
local buf = vim.api.nvim_get_current_buf()
local id = vim.lsp.start_client({
  name = "varnelle",
  cmd = { tool, "lsp" },
  root_dir = vim.fn.fnamemodify(file, ":h"),
})
check(id ~= nil, "the client starts")
vim.lsp.buf_attach_client(buf, id)
local client = vim.lsp.get_client_by_id(id)
vim.wait(10000, function() return client.initialized end, 20)
check(client.initialized, "initialize")

vim.wait(10000, function() return #vim.diagnostic.get(buf) >= 3 end, 20)
local diagnostics = vim.diagnostic.get(buf)
local codes = {}
for _, d in ipairs(diagnostics) do
  local code = d.code or (d.user_data and d.user_data.lsp and d.user_data.lsp.code)
  codes[code] = d
end
check(codes["unknown-option"] and codes["unknown-option"].lnum == 2 and codes["unknown-option"].col == 0
      and codes["unknown-option"].end_col == 4, "the typo, at its name", codes["unknown-option"])
check(codes["out-of-range"] and codes["out-of-range"].lnum == 1 and codes["out-of-range"].col == 7,
      "the out-of-range port, at its value", codes["out-of-range"])
check(codes["missing-required"] ~= nil, "the missing required host", codes["missing-required"])

local uri = vim.uri_from_bufnr(buf)
local function request(method, params)
  local responses = vim.lsp.buf_request_sync(buf, method, params, 5000) or {}
  local r = responses[id] or {}
  return r.result, r.error
end

-- Completion of option names on an empty line of [web].
vim.api.nvim_buf_set_lines(buf, 3, 3, false, { "" })
local completion = request("textDocument/completion", { textDocument = { uri = uri }, position = { line = 3, character = 0 } })
local labels = {}
for _, item in ipairs((completion and (completion.items or completion)) or {}) do labels[item.label] = true end
check(labels["host"] and labels["mode"], "option names completed from the schema", vim.tbl_keys(labels))
vim.api.nvim_buf_set_lines(buf, 3, 4, false, {})

-- Hover on "port": its type, range and default.
local hover = request("textDocument/hover", { textDocument = { uri = uri }, position = { line = 1, character = 1 } })
local text = hover and hover.contents and (hover.contents.value or hover.contents) or ""
check(type(text) == "string" and text:find("65535") and text:find("8080"), "hover shows the range and default", text)

-- The quick fix for the typo: "mdoe" becomes "mode".
local d = codes["unknown-option"]
local actions = request("textDocument/codeAction", {
  textDocument = { uri = uri },
  range = { start = { line = d.lnum, character = d.col }, ["end"] = { line = d.end_lnum, character = d.end_col } },
  context = { diagnostics = { d.user_data and d.user_data.lsp or {} } },
}) or {}
local fix
for _, a in ipairs(actions) do
  if a.title and a.title:find("mode") then fix = a end
end
check(fix ~= nil, "a quick fix offers mode", actions)
if fix then
  vim.lsp.util.apply_workspace_edit(fix.edit, "utf-16")
  local line = vim.api.nvim_buf_get_lines(buf, 2, 3, false)[1]
  check(line == "mode = fast", "the quick fix applied", line)
  -- The edit reaches the server as a change: the typo's diagnostic goes.
  vim.wait(5000, function()
    for _, x in ipairs(vim.diagnostic.get(buf)) do
      if x.code == "unknown-option" or (x.user_data and x.user_data.lsp and x.user_data.lsp.code == "unknown-option") then
        return false
      end
    end
    return true
  end, 20)
  local left = {}
  for _, x in ipairs(vim.diagnostic.get(buf)) do left[#left + 1] = x.message end
  check(#vim.diagnostic.get(buf) == 2, "two problems left after the fix", left)
end

client.stop()
vim.wait(5000, function() return client.is_stopped() end, 20)
out:close()
vim.cmd(failed and "cquit 1" or "qall!")
