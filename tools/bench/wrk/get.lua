-- GET on the URL given to wrk; the token comes with -H.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "report.lua")
