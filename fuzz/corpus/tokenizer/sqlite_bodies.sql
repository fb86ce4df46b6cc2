create temp trigger t after insert on a begin
  insert into b values (1);
  update b set x = case when new.x then 1 end;
end;
explain create trigger u before delete on a begin select 1; end;
select 'it''s', "a""b", `c`, [d;e];
/* a /* b */ select 2;
