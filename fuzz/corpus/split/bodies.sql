CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN true THEN 1 END; END;
create rule r as on insert to t do also (insert into a values (1); insert into b values (2));
