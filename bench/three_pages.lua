-- wrk: the main page, a tag page and an article page in turn.
local paths = {"/", "/tag/php", "/article/php-8-match-expression"}
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
