select 1 from dual
/
delete from t