-- PATCH /account with a new name; the token comes with -H.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "report.lua")
wrk.method = "PATCH"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"firstname":"Ivan","secondname":"Petrov","middlename":"Ivanovich","orgname":"Bench"}'
